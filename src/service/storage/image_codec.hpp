#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrino::service::storage {

// What a BMP decode may allocate at most.
inline constexpr std::size_t kBmpDecodeLimit = 536'870'912;  // 512 MiB

// A BMP image converted to PNG with the same channel layout.
struct ConvertedImage {
    std::vector<std::uint8_t> png;
    std::uint32_t channels = 0;  // 1 gray, 2 gray and alpha, 3 RGB, 4 RGBA
};

// Decodes BMP bytes. Errors: "Failed to decode BMP image" over the decoder's reason (not a BMP,
// corrupt, or needing more than `limit` bytes), "Failed to encode PNG image" over the encoder's.
util::Result<ConvertedImage> bmp_to_png(std::span<const std::uint8_t> bmp, std::size_t limit = kBmpDecodeLimit);

}  // namespace kestrino::service::storage
