#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kestrino::util {

namespace asio = boost::asio;

// How long a stopping service waits for the work it started (TaskGroup), and the runtime's
// shut-down for the blocking jobs still running, before each names what is left and gives up on it.
inline constexpr std::chrono::seconds kShutdownGrace{10};

namespace detail {

// The jobs of one blocking pool that have not ended yet, by name, so that a shut-down that gives
// up waiting for them can say which ones still ran. Lives inside the pool as one of its services.
class BlockingJobs : public asio::execution_context::service {
public:
    using key_type = BlockingJobs;
    static inline asio::execution_context::id id;

    explicit BlockingJobs(asio::execution_context& context) : asio::execution_context::service{context} {}

    std::uint64_t add(std::string_view name);
    void remove(std::uint64_t job);

    // Waits until every job has ended or the time is up; the names of the jobs still there.
    std::vector<std::string> wait_until_idle(std::chrono::steady_clock::duration limit);

private:
    void shutdown() override {}

    std::mutex mutex_;
    std::condition_variable idle_;
    std::map<std::uint64_t, std::string> jobs_;
    std::uint64_t next_ = 0;
};

// Counts a job from its submission until it has ended or was dropped unrun.
class BlockingJobTicket {
public:
    BlockingJobTicket(asio::thread_pool& pool, std::string_view name)
        : jobs_{&asio::use_service<BlockingJobs>(pool)}, job_{jobs_->add(name)} {}
    BlockingJobTicket(BlockingJobTicket&& other) noexcept
        : jobs_{std::exchange(other.jobs_, nullptr)}, job_{other.job_} {}
    BlockingJobTicket& operator=(BlockingJobTicket&&) = delete;
    ~BlockingJobTicket() {
        if (jobs_ != nullptr) jobs_->remove(job_);
    }

private:
    BlockingJobs* jobs_;
    std::uint64_t job_;
};

}  // namespace detail

// Runs a blocking call (SQLite, files, archives, devscout) on the blocking pool and resumes the
// caller on its own executor with the result, so no io thread ever waits on it. An exception of
// `f` is rethrown in the caller. The call cannot be interrupted: a caller cancelled meanwhile still
// waits for it to return, so whatever `f` refers to stays alive while it runs. Split long jobs
// into steps that check the cancellation token. `what` names the job in the warning of a shut-down
// that gives up waiting for it (see Runtime).
namespace detail {
// The job on the pool never sees the caller's cancellation: it cannot be interrupted anyway, and a
// cancellation forwarded into the pool coroutine made it throw on the pool thread, which ended the
// process.
inline auto uncancellable() { return asio::bind_cancellation_slot(asio::cancellation_slot{}, asio::use_awaitable); }
}  // namespace detail

template <class F>
asio::awaitable<std::invoke_result_t<F>> spawn_blocking(asio::thread_pool& pool, F f,
                                                        std::string_view what = "blocking job") {
    using R = std::invoke_result_t<F>;
    static_assert(!std::is_reference_v<R>, "spawn_blocking returns values, not references");
    detail::BlockingJobTicket ticket{pool, what};
    // The closures are named: GCC 12 destroys a capturing lambda temporary twice when it stands in
    // the same full-expression as a co_await. Each moves the job into a local of its body, so what
    // the job holds is released before the caller resumes, not later on the pool thread.
    if constexpr (std::is_void_v<R>) {
        auto call = [f = std::move(f), ticket = std::move(ticket)]() mutable -> asio::awaitable<void> {
            auto job = std::move(f);
            auto counted = std::move(ticket);
            std::move(job)();
            co_return;
        };
        co_await asio::co_spawn(pool, std::move(call), detail::uncancellable());
    } else {
        // Carried in an optional because co_spawn needs a default-constructible result.
        auto call = [f = std::move(f), ticket = std::move(ticket)]() mutable -> asio::awaitable<std::optional<R>> {
            auto job = std::move(f);
            auto counted = std::move(ticket);
            co_return std::move(job)();
        };
        auto out = co_await asio::co_spawn(pool, std::move(call), detail::uncancellable());
        co_return std::move(*out);
    }
}

// Starts `job` on the blocking pool and returns at once, for callers that are no coroutine or must
// not wait. The job is counted like spawn_blocking's, so a shut-down waits for it up to its grace
// and names it when it gives up; whoever posts it tracks its end (a TaskGroup, or a count of its
// own). `job` must not throw: an exception on a pool thread ends the process.
template <class F>
void post_blocking(asio::thread_pool& pool, F job, std::string_view what) {
    detail::BlockingJobTicket ticket{pool, what};
    asio::post(pool, [job = std::move(job), ticket = std::move(ticket)]() mutable {
        // The job and what it holds go first, then its count; a handler the pool drops unrun
        // releases the count as well.
        auto counted = std::move(ticket);
        auto run = std::move(job);
        std::move(run)();
    });
}

}  // namespace kestrino::util
