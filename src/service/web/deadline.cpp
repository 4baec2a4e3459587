#include "service/web/deadline.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <utility>

namespace kestrino::service::web {

namespace asio = boost::asio;

struct Deadline::State {
    State(asio::any_io_executor ex, std::function<void()> expiry) : timer{std::move(ex)}, on_expiry{std::move(expiry)} {}
    asio::steady_timer timer;
    std::function<void()> on_expiry;  // cleared when the Deadline goes
    clock::time_point limit = clock::time_point::max();
    std::optional<clock::time_point> armed;  // what the timer waits for, while it waits
};

Deadline::Deadline(asio::any_io_executor ex, std::function<void()> on_expiry)
    : state_{std::make_shared<State>(std::move(ex), std::move(on_expiry))} {}

Deadline::~Deadline() {
    // A handler already queued still holds the state: it finds nothing to call.
    state_->on_expiry = nullptr;
    state_->timer.cancel();
}

void Deadline::expires_at(clock::time_point limit) {
    state_->limit = limit;
    if (!state_->armed || *state_->armed > state_->limit) arm(state_);
}

void Deadline::expires_never() { state_->limit = clock::time_point::max(); }

void Deadline::arm(const std::shared_ptr<State>& state) {
    state->armed = state->limit;
    // Replaces any earlier wait, whose handler then sees the abort.
    state->timer.expires_at(state->limit);
    state->timer.async_wait([state](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted) return;
        state->armed.reset();
        if (!state->on_expiry || state->limit == clock::time_point::max()) return;
        // Fired for a limit that has since moved later: wait for the current one.
        if (clock::now() < state->limit) {
            arm(state);
            return;
        }
        state->limit = clock::time_point::max();
        state->on_expiry();
    });
}

}  // namespace kestrino::service::web
