#include "service/storage/image_codec.hpp"

#include <png.h>
#include <stb/stb_image.h>

#include <climits>
#include <memory>
#include <string>

namespace kestrino::service::storage {

namespace {

constexpr const char* kDecodeFailed = "Failed to decode BMP image";
constexpr const char* kEncodeFailed = "Failed to encode PNG image";

struct StbFree {
    void operator()(stbi_uc* pixels) const noexcept { stbi_image_free(pixels); }
};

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
