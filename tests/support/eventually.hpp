#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace kestrino::test {

// Polls `done` until it holds or the generous limit passes; false when the limit passed first.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds{20}) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
    return true;
}

}  // namespace kestrino::test
