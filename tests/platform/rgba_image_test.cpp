/*
 * Encodes small pixel arrays to PNG in memory with libpng, then checks what the decoder makes of
 * them, so no image files are needed. One test compares decoded sizes and bytes; the other breaks
 * or limits a good file and expects refusal.
 */
#include "platform/rgba_image.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstring>
#include <vector>

namespace kestrino::platform {
namespace {

// A PNG file of `format` pixels, written by libpng.
std::vector<std::byte> encode(std::uint32_t width, std::uint32_t height, std::uint32_t format,
                              const std::vector<std::uint8_t>& pixels) {
    png_image image;
    // libpng's simplified API needs the struct zeroed and its version set before use.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = format;
    png_alloc_size_t size = 0;
    // A null buffer only asks for the size needed; the second call writes. Row stride 0 means rows
    // are packed without padding.
    EXPECT_NE(png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr), 0);
    std::vector<std::byte> out(size);
    EXPECT_NE(png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr), 0);
    out.resize(size);
    return out;
}

TEST(DecodePngRgba, AnyColourTypeBecomesRgbaRowsTopToBottom) {
    // The second pixel is fully transparent yet must keep its colours 250, 251, 252.
    const auto rgba = encode(2, 1, PNG_FORMAT_RGBA, {1, 2, 3, 4, 250, 251, 252, 0});
    auto decoded = decode_png_rgba(rgba);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    EXPECT_EQ(decoded->width, 2u);
    EXPECT_EQ(decoded->height, 1u);
    EXPECT_THAT(decoded->pixels, testing::ElementsAre(1, 2, 3, 4, 250, 251, 252, 0));

    const auto gray = encode(1, 2, PNG_FORMAT_GRAY, {7, 200});
    decoded = decode_png_rgba(gray);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    EXPECT_EQ(decoded->width, 1u);
    EXPECT_EQ(decoded->height, 2u);
    // Gray 7 becomes 7, 7, 7 with opaque alpha 255; two unequal rows reveal a flipped order.
    EXPECT_THAT(decoded->pixels, testing::ElementsAre(7, 7, 7, 255, 200, 200, 200, 255));
}

TEST(DecodePngRgba, RefusesDamagedTruncatedAndOversizedFiles) {
    const auto good = encode(4, 4, PNG_FORMAT_RGBA, std::vector<std::uint8_t>(64, 9));
    std::vector<std::byte> damaged = good;
    // Byte 1 is the P of the PNG signature.
    damaged[1] = std::byte{'X'};
    const std::vector<std::byte> truncated(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    for (const auto& bad : {damaged, truncated, std::vector<std::byte>{}}) EXPECT_FALSE(decode_png_rgba(bad));
    // Refused from its header, before any pixel memory is taken.
    EXPECT_FALSE(decode_png_rgba(good, 15));
    // The limit counts pixels and is inclusive: 4 x 4 = 16 passes at 16 and fails at 15.
    EXPECT_TRUE(decode_png_rgba(good, 16));
}

}  // namespace
}  // namespace kestrino::platform
