#include "service/storage/image_codec.hpp"

#include <png.h>
#include <stb/stb_image.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace kestrino::service::storage {

namespace {

constexpr const char* kDecodeFailed = "Failed to decode BMP image";
constexpr const char* kEncodeFailed = "Failed to encode PNG image";

struct StbFree {
    void operator()(stbi_uc* pixels) const noexcept { stbi_image_free(pixels); }
};

std::uint32_t le(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    return value;
}

// What the size of a BMP's pixel data follows from, read from its headers.
struct BmpLayout {
    std::uint32_t pixel_offset = 0;  // where the pixel data starts in the file
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint32_t bits = 0;  // per pixel
};

// The layout of the headers the decoder reads (the 12-byte core header and the 40-byte and
// longer info headers); nullopt when the file is too short to hold the fields.
std::optional<BmpLayout> bmp_layout(std::span<const std::uint8_t> bmp) {
    constexpr std::size_t kFileHeader = 14;
    if (bmp.size() < kFileHeader + 4) return std::nullopt;
    const auto header_size = le(bmp, kFileHeader, 4);
    const bool core = header_size == 12;
    if (bmp.size() < kFileHeader + (core ? 12 : 16)) return std::nullopt;
    BmpLayout layout;
    layout.pixel_offset = le(bmp, 10, 4);
    if (core) {
        layout.width = le(bmp, 18, 2);
        layout.height = le(bmp, 20, 2);
        layout.bits = le(bmp, 24, 2);
    } else {
        // Both are signed; a negative height stands for rows stored top-down.
        const auto width = static_cast<std::int32_t>(le(bmp, 18, 4));
        const auto height = static_cast<std::int32_t>(le(bmp, 22, 4));
        layout.width = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(width)));
        layout.height = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(height)));
        layout.bits = le(bmp, 28, 2);
    }
    return layout;
}

// The bytes of pixel data the layout declares: rows padded to four bytes, except that the last
// row's padding carries no pixel and may be left off.
std::uint64_t declared_pixel_bytes(const BmpLayout& layout) {
    if (layout.width == 0 || layout.height == 0) return 0;
    const auto row_bits = layout.width * layout.bits;
    const auto stride = (row_bits + 31) / 32 * 4;
    return stride * (layout.height - 1) + (row_bits + 7) / 8;
}

}  // namespace

util::Result<ConvertedImage> bmp_to_png(std::span<const std::uint8_t> bmp, std::size_t limit) {
    // The decoder reads any format it knows; only a BMP is a BMP here.
    if (bmp.size() < 2 || bmp[0] != 'B' || bmp[1] != 'M')
        return util::Error{"not a BMP file", util::ErrorKind::invalid_input}.context(kDecodeFailed);
    if (bmp.size() > INT_MAX)
        return util::Error{"file too large", util::ErrorKind::invalid_input}.context(kDecodeFailed);
    const auto size = static_cast<int>(bmp.size());

    // The decoder allocates its 8-bit output (width × height × channels), so that is checked
    // against the limit before anything is allocated.
    int width = 0, height = 0, channels = 0;
    if (stbi_info_from_memory(bmp.data(), size, &width, &height, &channels) == 0)
        return util::Error{stbi_failure_reason(), util::ErrorKind::invalid_input}.context(kDecodeFailed);
    const auto needed = static_cast<unsigned long long>(width) * static_cast<unsigned long long>(height) *
                        static_cast<unsigned long long>(channels < 1 ? 4 : channels);
    if (needed > limit)
        return util::Error{"image needs more memory than allowed", util::ErrorKind::invalid_input}.context(
            kDecodeFailed);

    // The decoder allocates the whole image before it reads the pixels and takes missing pixels
    // for zeros: a header alone could claim hundreds of megabytes. The pixels must be there.
    const auto layout = bmp_layout(bmp);
    if (!layout) return util::Error{"header cut short", util::ErrorKind::invalid_input}.context(kDecodeFailed);
    switch (layout->bits) {
        case 1: case 4: case 8: case 16: case 24: case 32: break;
        default:
            return util::Error{"unsupported bits per pixel", util::ErrorKind::invalid_input}.context(kDecodeFailed);
    }
    const std::uint64_t present = bmp.size() > layout->pixel_offset ? bmp.size() - layout->pixel_offset : 0;
    if (declared_pixel_bytes(*layout) > present)
        return util::Error{"pixel data shorter than the header declares", util::ErrorKind::invalid_input}.context(
            kDecodeFailed);

    std::unique_ptr<stbi_uc, StbFree> pixels{stbi_load_from_memory(bmp.data(), size, &width, &height, &channels, 0)};
    if (!pixels) return util::Error{stbi_failure_reason(), util::ErrorKind::invalid_input}.context(kDecodeFailed);

    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    switch (channels) {
        case 1: image.format = PNG_FORMAT_GRAY; break;
        case 2: image.format = PNG_FORMAT_GA; break;
        case 3: image.format = PNG_FORMAT_RGB; break;
        default: image.format = PNG_FORMAT_RGBA; break;
    }
    image.flags = PNG_IMAGE_FLAG_FAST;  // fast compression; rows are still filtered adaptively

    const auto stride = static_cast<png_int_32>(width * channels);
    // Written once into a buffer of the encoder's own upper bound, then trimmed.
    ConvertedImage out;
    out.png.resize(PNG_IMAGE_PNG_SIZE_MAX(image));
    png_alloc_size_t png_size = out.png.size();
    if (png_image_write_to_memory(&image, out.png.data(), &png_size, 0, pixels.get(), stride, nullptr) == 0)
        return util::Error{image.message}.context(kEncodeFailed);
    out.png.resize(png_size);
    out.channels = static_cast<std::uint32_t>(channels);
    return out;
}

}  // namespace kestrino::service::storage
