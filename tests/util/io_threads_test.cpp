/*
 * Checks that IoThreads hands out executors in rotation, each tied to one worker thread, and that
 * join() drains the queued work. Threads are told apart by the ids that posted handlers report.
 */
#include "util/io_threads.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kestrino::util {
namespace {

namespace asio = boost::asio;

// Blocks until the posted handler has run, so calling it from the executor's own single thread
// would deadlock.
std::thread::id thread_of(const asio::any_io_executor& ex) {
    std::promise<std::thread::id> id;
    asio::post(ex, [&id] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
}

TEST(IoThreadsTest, EachExecutorInTurnKeepsItsWorkOnOneThreadOfItsOwn) {
    IoThreads threads{3, "io-test"};
    std::map<int, std::set<std::thread::id>> seen;
    std::vector<asio::any_io_executor> lanes;
    // Six executors over three threads go round twice: executors 1 and 4 both count as lane 1 and
    // must report the same thread.
    for (int i = 0; i < 6; ++i) lanes.push_back(threads.next());
    for (int round = 0; round < 4; ++round)
        for (int i = 0; i < 6; ++i) seen[i % 3].insert(thread_of(lanes[i]));

    std::set<std::thread::id> all;
    for (const auto& [lane, ids] : seen) {
        EXPECT_EQ(ids.size(), 1u) << "lane " << lane << " ran on more than one thread";
        all.insert(ids.begin(), ids.end());
    }
    EXPECT_EQ(all.size(), 3u);
    EXPECT_FALSE(all.contains(std::this_thread::get_id()));
}

TEST(IoThreadsTest, JoinRunsEveryQueuedHandlerAndWhatTheyQueueBeforeItReturns) {
    std::atomic<int> ran{0};
    IoThreads threads{2, "io-test"};
    for (int i = 0; i < 100; ++i) {
        auto lane = threads.next();
        // Each of the 100 handlers queues one more while running, hence the 200 expected after
        // join().
        asio::post(lane, [lane, &ran] {
            ++ran;
            asio::post(lane, [&ran] { ++ran; });
        });
    }
    threads.join();
    EXPECT_EQ(ran.load(), 200);
}

TEST(IoThreadsTest, ZeroThreadsAskedStillGivesOne) {
    IoThreads threads{0, "io-test"};
    EXPECT_NE(thread_of(threads.next()), std::this_thread::get_id());
}

}  // namespace
}  // namespace kestrino::util
