// Network-namespace test bed: a hub namespace and a device namespace joined by two veth pairs,
// so that tests can send broadcasts without touching the machine's own interfaces.
//
//   hub namespace                         device namespace
//   hub0 198.51.100.1/24  <--- veth --->  dev0 198.51.100.2/24
//   hub1 203.0.113.1/24   <--- veth --->  dev1 203.0.113.2/24
//
// How code runs inside a namespace: `run_in` runs a function on a fresh thread that has entered
// the namespace with setns(). A socket belongs to the namespace it was created in, whichever
// thread uses or closes it later, so tests build their engines and sockets through `run_in` and
// then use them from the test's own thread. Whole programs run under `ip netns exec` through
// `NetnsProcess`.
//
// Teardown: the bed is removed by its destructor, also when a test fails. A bed left behind by a
// crashed or killed run carries that run's process id in its names (kstb-<pid>-<n>-hub) and is
// removed by the next bed that is built.
#pragma once

#include "support/bed_unavailable.hpp"

#include <gtest/gtest.h>

#include <boost/process.hpp>
#include <boost/process/extend.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace kestrino::testbed {

inline constexpr std::string_view kMask = "255.255.255.0";
// The hub's two cards and the device's two cards, pairwise on the same link.
inline constexpr std::string_view kHubCard0 = "198.51.100.1";
inline constexpr std::string_view kHubCard1 = "203.0.113.1";
inline constexpr std::string_view kDeviceCard0 = "198.51.100.2";
inline constexpr std::string_view kDeviceCard1 = "203.0.113.2";
// Interface names inside the namespaces, in card order.
inline constexpr std::string_view kHubLink0 = "hub0";
inline constexpr std::string_view kHubLink1 = "hub1";
inline constexpr std::string_view kDeviceLink0 = "dev0";
inline constexpr std::string_view kDeviceLink1 = "dev1";

class NetnsBed {
public:
    // Why no bed can be built here (not root, no `ip netns`), or nothing when one can.
    static std::optional<std::string> unavailable();

    // Builds a bed of namespaces named after this process; throws std::runtime_error on failure.
    NetnsBed();
    ~NetnsBed();
    NetnsBed(const NetnsBed&) = delete;
    NetnsBed& operator=(const NetnsBed&) = delete;

    const std::string& hub() const { return hub_; }
    const std::string& device() const { return device_; }

private:
    std::string tag_;
    std::string hub_;
    std::string device_;
};

namespace detail {
// Moves the calling thread into the named namespace; throws std::system_error on failure.
void enter_netns(const std::string& ns);
}  // namespace detail

// Runs `f` on a thread of its own inside the namespace `ns` and returns its result; an exception
// thrown by `f` (or by entering the namespace) leaves run_in.
template <class F>
std::invoke_result_t<F&> run_in(const std::string& ns, F f) {
    std::packaged_task<std::invoke_result_t<F&>()> task{[&ns, &f] {
        detail::enter_netns(ns);
        return f();
    }};
    auto result = task.get_future();
    std::thread{std::move(task)}.join();
    return result.get();
}

// A program run inside a namespace under `ip netns exec`, with its standard output read line by
// line. It is killed when the object goes, and also when the test process dies, so it never
// outlives the run. Start it from the test's own thread: the kill-on-death follows the thread
// that started it. The program must not leave children behind that keep its output open.
class NetnsProcess {
public:
    NetnsProcess(const std::string& ns, const std::string& program, const std::vector<std::string>& args);
    ~NetnsProcess();
    NetnsProcess(const NetnsProcess&) = delete;
    NetnsProcess& operator=(const NetnsProcess&) = delete;

    // Reads lines until one starts with `prefix` and returns it; nothing once the output ends or
    // when `limit` passes first, so that a program that hangs fails the test instead of holding it.
    std::optional<std::string> wait_for_line(std::string_view prefix,
                                             std::chrono::milliseconds limit = std::chrono::seconds{30});

private:
    boost::process::ipstream out_;
    boost::process::child child_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::string> lines_;  // read but not yet waited for
    bool ended_ = false;
    std::thread reader_;  // reads the output until the program ends
};

// The bed of this test program: built by the first test that asks for it and removed when the
// program ends, so that tests run one after the other in one process share it. Throws as the
// constructor does.
const NetnsBed& program_bed();

// A fixture for tests in the program's bed; it skips the test when no bed can be built (fails it
// under CI=true). A test
// that changes the bed's links, addresses or routes calls `use_own_bed()` first and gets a bed
// of its own for that, so that the tests after it find the program's bed as it was built.
class NetnsTest : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = NetnsBed::unavailable()) KESTRINO_BED_UNAVAILABLE("network namespace test bed: " << *why);
        bed_ = &program_bed();
    }
    const NetnsBed& bed() const { return *bed_; }
    void use_own_bed() { bed_ = &own_bed_.emplace(); }

private:
    const NetnsBed* bed_ = nullptr;
    std::optional<NetnsBed> own_bed_;
};

}  // namespace kestrino::testbed
