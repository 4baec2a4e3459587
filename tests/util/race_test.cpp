#include "util/notify.hpp"
#include "util/oneshot.hpp"
#include "util/race.hpp"
#include "util/runtime.hpp"

#include "util/async_helpers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <latch>
#include <optional>
#include <stdexcept>
#include <thread>

// Counts the exception objects made on each thread, thrown or only stored in an exception_ptr, by
// standing in front of the C++ runtime's allocator of them.
namespace {
thread_local int exceptions_made = 0;
}  // namespace

extern "C" void* __cxa_allocate_exception(std::size_t size) noexcept {
    using Allocate = void* (*)(std::size_t) noexcept;
    static const auto real = reinterpret_cast<Allocate>(dlsym(RTLD_NEXT, "__cxa_allocate_exception"));
    ++exceptions_made;
    return real(size);
}

namespace kestrino::util {
namespace {

using namespace std::chrono_literals;
using test::get_or_fail;
using test::run_guarded;
using test::run_until_idle;

// Waits far longer than any test runs: only the token can end it in time.
asio::awaitable<int> forever(std::latch& started) {
    asio::steady_timer timer{co_await asio::this_coro::executor, 24h};
    started.count_down();
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
}

asio::awaitable<int> value(int v) { co_return v; }

asio::awaitable<int> broken() {
    throw std::runtime_error{"read failed"};
    co_return 0;
}

asio::awaitable<int> mark_and_return(bool& ran) {
    ran = true;
    co_return 1;
}

TEST(UntilCancelled, EndsWithNothingOnceTheTokenFires) {
    Runtime rt{4, 1};
    CancellationToken stop;
    std::latch started{1};
    auto raced = asio::co_spawn(rt.executor(), until_cancelled(stop, forever(started)), asio::use_future);
    started.wait();
    std::thread{[stop] { stop.cancel(); }}.join();
    EXPECT_EQ(get_or_fail(raced), std::nullopt);
}

TEST(UntilCancelled, GivesTheValueWhenTheWorkEndsFirst) {
    Runtime rt{2, 1};
    EXPECT_EQ(run_guarded(rt.executor(), until_cancelled(CancellationToken{}, value(5))), 5);
}

asio::awaitable<void> nothing() { co_return; }

// A per-message loop races every read against the token: when the work wins, the losing wait must
// end without an exception (one is costly, and would be made per message).
TEST(UntilCancelled, ARaceWonByTheWorkMakesNoException) {
    asio::io_context io;
    CancellationToken stop;
    auto races = asio::co_spawn(
        io,
        [stop]() -> asio::awaitable<int> {
            int won = 0;
            for (int i = 0; i < 10; ++i) {
                won += (co_await until_cancelled(stop, value(1))).value_or(0);
                won += (co_await until_cancelled(stop, nothing())) ? 1 : 0;
            }
            co_return won;
        },
        asio::use_future);
    const int before = exceptions_made;
    run_until_idle(io);
    EXPECT_EQ(exceptions_made - before, 0);
    EXPECT_EQ(get_or_fail(races), 20);
}

// The token never fires here: a failure of the work must come back at once, not at shut-down.
TEST(UntilCancelled, RethrowsTheWorksExceptionAtOnce) {
    Runtime rt{2, 1};
    EXPECT_THROW(run_guarded(rt.executor(), until_cancelled(CancellationToken{}, broken())), std::runtime_error);
}

TEST(UntilCancelled, DoesNotStartWorkOnACancelledToken) {
    Runtime rt{2, 1};
    CancellationToken stop;
    stop.cancel();
    bool ran = false;
    EXPECT_EQ(run_guarded(rt.executor(), until_cancelled(stop, mark_and_return(ran))), std::nullopt);
    EXPECT_FALSE(ran);
}

// The token's wait completes first, but the work has already taken the signal: the result says
// so, and the signal is neither lost nor left behind as a permit.
TEST(UntilCancelled, KeepsWhatTheWorkTookWhenBothComplete) {
    Notify notify;
    asio::io_context io;
    CancellationToken stop;
    auto raced = asio::co_spawn(io, until_cancelled(stop, notify.notified()), asio::use_future);
    run_until_idle(io);

    stop.cancel();
    notify.notify_one();
    run_until_idle(io);
    EXPECT_TRUE(get_or_fail(raced));

    auto next = asio::co_spawn(io, until_cancelled(CancellationToken{}, notify.notified()), asio::use_future);
    run_until_idle(io);
    EXPECT_EQ(next.wait_for(0s), std::future_status::timeout);  // no permit was kept
}

TEST(UntilCancelled, KeepsAValueTheWorkTookWhenBothComplete) {
    asio::io_context io;
    CancellationToken stop;
    auto [tx, rx] = make_oneshot<int>();
    auto raced = asio::co_spawn(io, until_cancelled(stop, rx.receive()), asio::use_future);
    run_until_idle(io);

    stop.cancel();
    EXPECT_TRUE(tx.send(3));
    run_until_idle(io);
    EXPECT_EQ(get_or_fail(raced), std::optional<std::optional<int>>{3});
}

// Says that it is about to wait, then waits for the signal.
asio::awaitable<void> announced_wait(Notify& notify, std::atomic<bool>& waiting) {
    waiting = true;
    co_await notify.notified();
}

// The same inside a race of its own against a token that never fires.
asio::awaitable<void> raced_wait(Notify& notify, std::atomic<bool>& waiting) {
    (void)co_await until_cancelled(CancellationToken{}, announced_wait(notify, waiting));
}

// With several io threads, the token and the work may end at the same moment on two threads: the
// race, started as every task is, must not cancel a wait that has already ended on another thread
// and freed what it waited on (the address sanitizer sees that), whether the work is a plain wait
// or a race of its own.
TEST(UntilCancelled, TheTokenAndTheWorkEndingAtOnceOnTwoThreadsIsSafe) {
    for (const bool nested : {false, true}) {
        SCOPED_TRACE(nested ? "a race inside the race" : "a plain wait");
        Runtime rt{4, 1};
        for (int round = 0; round < 400; ++round) {
            Notify notify;
            CancellationToken stop;
            std::atomic<bool> waiting{false};
            auto work = nested ? raced_wait(notify, waiting) : announced_wait(notify, waiting);
            std::thread raced{[&] { (void)rt.block_on(until_cancelled(stop, std::move(work))); }};
            while (!waiting) std::this_thread::yield();
            std::latch go{2};
            std::thread waker{[&] {
                go.arrive_and_wait();
                notify.notify_one();
            }};
            go.arrive_and_wait();
            stop.cancel();
            waker.join();
            raced.join();
        }
    }
}

TEST(SleepFor, TellsWhetherTheTimePassedOrTheTokenFired) {
    Runtime rt{2, 1};
    CancellationToken stop;
    EXPECT_TRUE(run_guarded(rt.executor(), sleep_for(1ms, stop)));

    auto long_sleep = asio::co_spawn(rt.executor(), sleep_for(24h, stop), asio::use_future);
    stop.cancel();
    EXPECT_FALSE(get_or_fail(long_sleep));
    EXPECT_FALSE(run_guarded(rt.executor(), sleep_for(0ms, stop)));  // already cancelled
}

}  // namespace
}  // namespace kestrino::util
