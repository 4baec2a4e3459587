#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace kestrino::service::web {

// The one time limit of a connection, moved at every step of a request (idle, head, body, reply)
// without a trip to the timer queue: the timer stays armed for the earliest limit it was given
// and, when it fires before the current limit, waits again for that one. Moving the limit later,
// which is what each step does, costs a clock read. Used from its executor's one thread only.
class Deadline {
public:
    using clock = std::chrono::steady_clock;

    // `on_expiry` runs on `ex` once the current limit has passed; never after the Deadline is gone.
    Deadline(boost::asio::any_io_executor ex, std::function<void()> on_expiry);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void expires_at(clock::time_point limit);
    void expires_after(clock::duration limit) { expires_at(clock::now() + limit); }
    void expires_never();

private:
    struct State;
    static void arm(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace kestrino::service::web
