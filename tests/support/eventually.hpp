#pragma once

// Waiting on a condition in tests: poll until it holds or a generous deadline passes, never a
// fixed sleep.

#include <chrono>
#include <functional>
#include <thread>

namespace kestrino::test {

// True once `done` holds, checked every `step`; false when `limit` passes first.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds{20},
                       std::chrono::milliseconds step = std::chrono::milliseconds{10}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

}  // namespace kestrino::test
