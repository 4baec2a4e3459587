// Waiting for an engine's events the way the hub does.
#pragma once

#include <devscout/device_protocol.hpp>

#include <chrono>
#include <memory>

namespace devscout_test {

// The next event within `limit`. An engine may return empty before its time-out, so callers wait
// in a loop of short waits.
inline std::shared_ptr<ds::event_with_metadata> next_event(ds::idevice_protocol& engine,
                                                           std::chrono::milliseconds limit = std::chrono::seconds{5}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline)
        if (auto got = engine.get_next_event(100)) return got;
    return nullptr;
}

}  // namespace devscout_test
