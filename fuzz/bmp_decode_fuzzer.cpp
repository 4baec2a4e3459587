// Feeds arbitrary bytes to the BMP decoding of the storage service, which every BMP image a device
// sends goes through, with a small memory limit so that each run stays cheap (the checks before
// the decoder are the same at any limit). What decodes must also encode as PNG.

#include "service/storage/image_codec.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto converted = kestrino::service::storage::bmp_to_png({data, size}, 1 << 20);
    if (converted && (converted->png.empty() || converted->channels < 1 || converted->channels > 4)) std::abort();
    return 0;
}
