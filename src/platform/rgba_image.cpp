/*
 * Decodes with libpng's simplified API in two steps: the header gives the size, which is checked
 * before the pixel buffer is allocated and filled.
 */
#include "platform/rgba_image.hpp"

#include <png.h>

#include <cstring>
#include <string>

namespace kestrino::platform {

util::Result<RgbaImage> decode_png_rgba(std::span<const std::byte> png, std::size_t max_pixels) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0)
        return util::Error{std::string{"Failed to read PNG header: "} + image.message};
    // Widened before multiplying: 65536 by 65536 would wrap to 0 in 32 bits and pass the limit.
    if (image.width == 0 || image.height == 0 ||
        static_cast<std::size_t>(image.width) * image.height > max_pixels) {
        // Leaving before the finish step means the read state must be freed here.
        png_image_free(&image);
        return util::Error{"Failed to read PNG: image too large"};
    }
    image.format = PNG_FORMAT_RGBA;
    RgbaImage out{.width = image.width, .height = image.height, .pixels = {}};
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
        std::string why = image.message;
        png_image_free(&image);
        return util::Error{"Failed to read PNG: " + why};
    }
    return out;
}

}  // namespace kestrino::platform
