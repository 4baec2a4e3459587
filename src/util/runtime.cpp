#include "util/runtime.hpp"

#include <pthread.h>

#include <algorithm>

namespace kestrino::util {

namespace {

// Thread names are limited to 15 characters on Linux.
constexpr const char* kWorkerThreadName = "kestrino-worker";

}  // namespace

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : blocking_{std::max<std::size_t>(blocking_threads, 1)},
      io_{static_cast<int>(std::max<std::size_t>(worker_threads, 1))},
      keep_running_{io_.get_executor()} {
    try {
        for (std::size_t i = 0; i < std::max<std::size_t>(worker_threads, 1); ++i)
            workers_.emplace_back([this] { run_worker(); });
    } catch (...) {
        shutdown();
        throw;
    }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::run_worker() {
    pthread_setname_np(pthread_self(), kWorkerThreadName);
    // Every task runs inside co_spawn, which hands its exception to its completion handler; an
    // exception reaching this point is a fault in a plain handler and ends the process.
    io_.run();
}

void Runtime::shutdown() {
    if (std::exchange(shut_down_, true)) return;
    keep_running_.reset();
    io_.stop();
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    // Completions of finished jobs are posted into the stopped io_context and destroyed with it.
    blocking_.join();
}

}  // namespace kestrino::util
