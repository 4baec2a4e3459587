/*
 * Checks against the real steady clock when a Deadline calls its handler, how often, and when it
 * must not. Each case builds a Watched, sets or moves the limit, then drives the io_context on the
 * test's own thread, so handlers run only inside run_until or run_for and the counters need no
 * lock. Times are checked as lower bounds only, so a slow machine doesn't fail them.
 */
#include "service/web/deadline.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kestrino::service::web::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A deadline on a single-threaded io_context, with when (and how often) it expired.
struct Watched {
    // Declared before the deadline, so it is destroyed after it and the deadline's executor stays
    // valid.
    asio::io_context io;
    Clock::time_point start = Clock::now();
    int fired = 0;
    Clock::duration fired_after{};
    // The handler holds this, so a Watched must stay where it was built. The optional lets a test
    // destroy the deadline early.
    std::optional<Deadline> deadline{std::in_place, io.get_executor(), [this] {
                                         ++fired;
                                         fired_after = Clock::now() - start;
                                     }};

    // Runs `step` once `after` has passed from the start.
    void at(Clock::duration after, std::function<void()> step) {
        // The handler shares ownership of the timer; without that the timer would be destroyed on
        // return and its wait cancelled.
        auto timer = std::make_shared<asio::steady_timer>(io, start + after);
        timer->async_wait([timer, step = std::move(step)](boost::system::error_code) { step(); });
    }
    // Runs the io_context until `done` or, as a guard against a hang, 10 s.
    void run_until(const std::function<bool()>& done) {
        while (!done() && Clock::now() - start < 10s) run_for(10ms);
    }
    void run_for(Clock::duration d) {
        io.restart();  // it stops whenever it runs out of work
        io.run_for(d);
    }
};

TEST(Deadline, ExpiresOnceAtItsLimitNeverBefore) {
    Watched w;
    w.deadline->expires_after(50ms);
    w.run_until([&] { return w.fired > 0; });
    // Goes on past the first expiry so that a second one would be counted.
    w.run_for(100ms);
    EXPECT_EQ(w.fired, 1);
    EXPECT_GE(w.fired_after, 50ms);
}

TEST(Deadline, FollowsItsLimitWhereverItMoves) {
    struct Case {
        const char* name;
        std::function<void(Watched&)> set;
        Clock::duration not_before;
    };
    const Case cases[] = {
        {"moved later before it passes: the later limit holds",
         [](Watched& w) {
             w.deadline->expires_after(50ms);
             // The new limit counts from the moment of the move: 20 ms + 200 ms gives the 220 ms
             // below.
             w.at(20ms, [&w] { w.deadline->expires_after(200ms); });
         },
         220ms},
        {"moved earlier: the timer is not left waiting for the first limit",
         [](Watched& w) {
             // Were the timer still waiting for the hour, run_until would give up after 10 s with
             // fired at 0.
             w.deadline->expires_after(1h);
             w.deadline->expires_after(30ms);
         },
         30ms},
        {"set to a time already past: expires at once",
         [](Watched& w) {
             w.deadline->expires_after(1h);
             // The lower bound of 0 ms proves little here; the proof is that it fires at all
             // before the 10 s guard.
             w.deadline->expires_at(Clock::now() - 1s);
         },
         0ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watched w;
        c.set(w);
        w.run_until([&] { return w.fired > 0; });
        EXPECT_EQ(w.fired, 1);
        EXPECT_GE(w.fired_after, c.not_before);
    }
    {
        SCOPED_TRACE("set again after it expired: expires again");
        Watched w;
        w.deadline->expires_after(10ms);
        w.run_until([&] { return w.fired > 0; });
        w.deadline->expires_after(10ms);
        w.run_until([&] { return w.fired > 1; });
        EXPECT_EQ(w.fired, 2);
    }
}

TEST(Deadline, NeverExpiresWhenLiftedOrGone) {
    {
        SCOPED_TRACE("lifted before its limit");
        Watched w;
        w.deadline->expires_after(30ms);
        w.at(10ms, [&] { w.deadline->expires_never(); });
        w.run_for(150ms);
        EXPECT_EQ(w.fired, 0);
    }
    {
        SCOPED_TRACE("lifted, then set far off after the first limit passed");
        Watched w;
        w.deadline->expires_after(30ms);
        w.deadline->expires_never();
        // At 60 ms the first limit of 30 ms has passed, but it was lifted, so setting a new one
        // must not bring it back.
        w.at(60ms, [&] { w.deadline->expires_after(1h); });
        w.run_for(150ms);
        EXPECT_EQ(w.fired, 0);
    }
    {
        SCOPED_TRACE("destroyed while its timer waits: nothing is called afterwards");
        Watched w;
        w.deadline->expires_after(20ms);
        w.deadline.reset();
        // Runs well past the 20 ms limit, so a wait left behind by the destroyed deadline would
        // have its chance to call the handler.
        w.run_for(100ms);
        EXPECT_EQ(w.fired, 0);
    }
}

}  // namespace
}  // namespace kestrino::service::web::test
