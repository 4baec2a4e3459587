/*
 * Each job's ticket calls add and later remove under one mutex; the removal that empties the map
 * wakes wait_until_idle.
 */
#include "util/blocking.hpp"

namespace kestrino::util::detail {

std::uint64_t BlockingJobs::add(std::string_view name) {
    std::lock_guard lock{mutex_};
    jobs_.emplace(next_, std::string{name});
    return next_++;
}

void BlockingJobs::remove(std::uint64_t job) {
    {
        std::lock_guard lock{mutex_};
        jobs_.erase(job);
        if (!jobs_.empty()) return;
    }
    // Notified after unlocking, so a woken waiter can take the mutex at once.
    idle_.notify_all();
}

std::vector<std::string> BlockingJobs::wait_until_idle(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock{mutex_};
    idle_.wait_for(lock, limit, [this] { return jobs_.empty(); });
    std::vector<std::string> left;
    // The lock is held again here, even after a timeout; ids rise, so names come in order of
    // submission.
    for (const auto& [job, name] : jobs_) left.push_back(name);
    return left;
}

}  // namespace kestrino::util::detail
