#include "util/io_threads.hpp"

#include "platform/base/thread_name.hpp"

#include <algorithm>
#include <utility>

namespace kestrino::util {

IoThreads::IoThreads(std::size_t count, std::string name) {
    count = std::max<std::size_t>(count, 1);
    lanes_.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            auto lane = std::make_unique<Lane>();
            auto& io = lane->io;
            lane->thread = std::thread{[&io, name] {
                platform::set_thread_name(name.c_str());
                // Every task runs inside co_spawn, which hands its exception to its completion
                // handler; an exception here is a fault in a plain handler and ends the process.
                io.run();
            }};
            lanes_.push_back(std::move(lane));
        }
    } catch (...) {
        for (auto& lane : lanes_) lane->io.stop();
        for (auto& lane : lanes_) lane->thread.join();
        throw;
    }
}

IoThreads::~IoThreads() {
    if (joined_) return;
    for (auto& lane : lanes_) lane->io.stop();
    join();
}

boost::asio::any_io_executor IoThreads::next() {
    return lanes_[turn_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]->io.get_executor();
}

void IoThreads::join() {
    if (std::exchange(joined_, true)) return;
    for (auto& lane : lanes_) lane->keep_running.reset();
    for (auto& lane : lanes_) lane->thread.join();
}

}  // namespace kestrino::util
