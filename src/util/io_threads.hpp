#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrino::util {

// Threads that each run an io_context of their own. What is started on one of their executors
// stays on that thread: where several threads share one io_context, each completion takes the
// scheduler's lock and wakes another thread, which cost a short request three times its own work.
class IoThreads {
public:
    // Starts `count` threads (at least one), each named `name` (at most 15 characters).
    IoThreads(std::size_t count, std::string name);
    // Joins (see join) unless that has happened; work still queued then is stopped and dropped.
    ~IoThreads();
    IoThreads(const IoThreads&) = delete;
    IoThreads& operator=(const IoThreads&) = delete;

    // The executor of the next thread, in turn.
    boost::asio::any_io_executor next();

    // Blocks until every thread has run out of work, then joins them. Nothing may be started on
    // the executors afterwards.
    void join();

private:
    struct Lane {
        Lane() = default;
        boost::asio::io_context io{1};
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running{io.get_executor()};
        std::thread thread;
    };
    std::vector<std::unique_ptr<Lane>> lanes_;
    std::atomic<std::size_t> turn_{0};
    bool joined_ = false;
};

}  // namespace kestrino::util
