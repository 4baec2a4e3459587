#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrino::platform {

// Pixels of an image, 8 bits a channel in R, G, B, A order, rows top to bottom without padding.
struct RgbaImage {
    std::uint32_t width{0};
    std::uint32_t height{0};
    std::vector<std::uint8_t> pixels{};
};

// Decodes a PNG file held in memory to RGBA pixels, whatever its colour type and bit depth.
// Images of more than `max_pixels` pixels are refused before their pixels are allocated.
util::Result<RgbaImage> decode_png_rgba(std::span<const std::byte> png, std::size_t max_pixels = 4096 * 4096);

}  // namespace kestrino::platform
