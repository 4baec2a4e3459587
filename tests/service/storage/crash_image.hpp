#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kestrino::service::storage::test {

// The images of the crash test: each one's content follows from its number, so that a complete
// file can be told from a torn one.
inline constexpr std::size_t kCrashImageSize = 256 * 1024;

inline std::string crash_image_uuid(std::uint64_t n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

inline std::vector<std::uint8_t> crash_image_bytes(std::uint64_t n) {
    std::vector<std::uint8_t> bytes(kCrashImageSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((n * 31 + i) % 251);
    return bytes;
}

}  // namespace kestrino::service::storage::test
