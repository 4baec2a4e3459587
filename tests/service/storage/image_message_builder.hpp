/*
 * Builds byte inputs for storage tests: serialized gateway envelopes around one image, and small
 * BMP files to put inside them. A test overrides the fields it cares about, passes them to
 * image_message and hands the returned bytes to the code it checks. A BMP travels in the data
 * field, and the caller has to set data_format to match, since nothing here ties the two together.
 */
#pragma once

#include "fbs/processing_instance_api_generated.h"

#include <flatbuffers/flatbuffers.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrino::service::storage::test {

// The fields of one image message as a device sends them.
struct ImageFields {
    std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    std::string target_dataset_id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    std::string camera_article_number = "CAM1";
    std::string camera_serial_number = "100";
    std::string uploader_article_number = "QRTX550";
    std::string uploader_serial_number = "60097";
    std::string uploader_user_defined_name = "Line 3";
    std::vector<std::string> tags = {"good", "front"};
    std::uint32_t width = 2, height = 1, channels = 5;
    fbs::DataFormat data_format = fbs::DataFormat::PNG;
    // Starts like a PNG signature but cannot be decoded, so it suits cases in which the bytes are
    // stored untouched.
    std::vector<std::uint8_t> data = {0x89, 'P', 'N', 'G', 1, 2, 3};
    std::vector<std::pair<std::string, std::string>> metadata = {{"lot", "42"}};
    bool optional_fields = true;  // false leaves out tags, sizes, channels and metadata
};

// A whole device envelope holding the image.
inline std::vector<std::uint8_t> image_message(const ImageFields& f) {
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<flatbuffers::Offset<flatbuffers::String>> tags;
    std::vector<flatbuffers::Offset<fbs::KeyValue>> metadata;
    // FlatBuffers cannot create a string or table while another table is under construction, so
    // the children come first and are kept as offsets.
    for (const auto& tag : f.tags) tags.push_back(fbb.CreateString(tag));
    for (const auto& [key, value] : f.metadata)
        metadata.push_back(fbs::CreateKeyValue(fbb, fbb.CreateString(key), fbb.CreateString(value)));
    // A null vector pointer leaves the field out of the table, whereas an empty list would be
    // written as a present, empty vector.
    const bool all = f.optional_fields;
    auto image = fbs::CreateImageDataV1Direct(
        fbb, f.uuid.c_str(), f.camera_article_number.c_str(), f.camera_serial_number.c_str(),
        f.uploader_article_number.c_str(), f.uploader_serial_number.c_str(), f.uploader_user_defined_name.c_str(),
        f.target_dataset_id.c_str(), all ? &tags : nullptr, all ? f.width : 0, all ? f.height : 0,
        all ? f.channels : 0, f.data_format, &f.data, all ? &metadata : nullptr);
    auto payload = fbs::CreateProcessingInstanceImageData(fbb, fbs::ImageDataUnion::ImageDataV1, image.Union());
    fbb.Finish(fbs::CreateGatewayEnvelope(fbb, fbs::Message::ProcessingInstanceImageData, payload.Union()));
    // Copied out because the buffer belongs to fbb and goes with it.
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// An image message whose image union holds nothing (tag 0).
inline std::vector<std::uint8_t> empty_image_message() {
    flatbuffers::FlatBufferBuilder fbb;
    auto payload = fbs::CreateProcessingInstanceImageData(fbb);
    fbb.Finish(fbs::CreateGatewayEnvelope(fbb, fbs::Message::ProcessingInstanceImageData, payload.Union()));
    return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

// An uncompressed bottom-up BMP of `width` × `height` pixels with 24 or 32 bits per pixel; the
// pixel bytes are `pixels` in BMP order (blue, green, red[, alpha]), rows unpadded in the input.
inline std::vector<std::uint8_t> bmp_image(int width, int height, int bits, const std::vector<std::uint8_t>& pixels) {
    const int bytes_pp = bits / 8;
    // Rounded up to a multiple of four: two 24-bit pixels take 6 bytes, so their row takes 8.
    const int row = (width * bytes_pp + 3) / 4 * 4;
    const int image_size = row * height;
    std::vector<std::uint8_t> out;
    // Writes the low byte first whatever the host's byte order: put(54, 4) gives 54, 0, 0, 0.
    auto put = [&](std::uint32_t value, int size) {
        for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    };
    out.push_back('B');
    out.push_back('M');
    put(static_cast<std::uint32_t>(54 + image_size), 4);
    put(0, 4);
    put(54, 4);
    put(40, 4);
    // Width lands at offset 18 and height at 22; tests that patch a finished header rely on these
    // positions.
    put(static_cast<std::uint32_t>(width), 4);
    put(static_cast<std::uint32_t>(height), 4);
    put(1, 2);
    put(static_cast<std::uint32_t>(bits), 2);
    put(0, 4);  // no compression
    put(static_cast<std::uint32_t>(image_size), 4);
    put(2835, 4);
    put(2835, 4);
    put(0, 4);
    put(0, 4);
    for (int y = 0; y < height; ++y) {
        // The input must hold at least width * bytes_pp * height bytes, as the index is not
        // checked; further bytes are ignored.
        for (int x = 0; x < width * bytes_pp; ++x) out.push_back(pixels[static_cast<std::size_t>(y * width * bytes_pp + x)]);
        for (int pad = width * bytes_pp; pad < row; ++pad) out.push_back(0);
    }
    return out;
}

}  // namespace kestrino::service::storage::test
