// Device-to-hub messages for the gateway's tests, built as a device would build them, and raw
// tables that leave out what the generated builders insist on.
#pragma once

#include "device_message/message_schema.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kestrino::test::gateway {

using Bytes = std::vector<std::uint8_t>;
namespace fbs = kestrino::fbs;

inline Bytes finish(flatbuffers::FlatBufferBuilder& b, std::uint8_t tag, flatbuffers::Offset<void> message) {
    b.Finish(device_message::create_gateway_envelope(b, tag, message));
    return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

inline flatbuffers::Offset<fbs::ImageDataV1> image_v1(flatbuffers::FlatBufferBuilder& b, const Bytes& data,
                                                      const std::vector<std::string>& tags = {}) {
    const auto tag_list = b.CreateVectorOfStrings(tags);
    std::vector<flatbuffers::Offset<fbs::KeyValue>> metadata{device_message::create_key_value(b, "lens", "8 mm")};
    const auto meta = b.CreateVector(metadata);
    const auto image = b.CreateVector(data);
    return fbs::CreateImageDataV1(b, b.CreateString("7a0c6a9e-3f21-4c55-9d4e-2b8f0c1d2e3f"), b.CreateString("1100"),
                                  b.CreateString("S-1"), b.CreateString("2200"), b.CreateString("S-2"),
                                  b.CreateString("line 4"), b.CreateString("0b5d8f7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5"),
                                  tag_list, 640, 480, 3, fbs::DataFormat::JPG, image, meta);
}

inline Bytes image_message(const Bytes& data, const std::vector<std::string>& tags = {}) {
    flatbuffers::FlatBufferBuilder b;
    const auto v1 = image_v1(b, data, tags);
    const auto message = fbs::CreateProcessingInstanceImageData(b, fbs::ImageDataUnion::ImageDataV1, v1.Union());
    return finish(b, 2, message.Union());
}

inline Bytes status_message() {
    flatbuffers::FlatBufferBuilder b;
    const auto info = b.CreateVectorOfStrings({"warm", "ready"});
    return finish(b, 1, fbs::CreateProcessingInstanceStatus(b, 7, 42, 1, info).Union());
}

inline Bytes transfer_status_message() {
    flatbuffers::FlatBufferBuilder b;
    return finish(b, 3, fbs::CreateProcessInstanceMessageImageDataTransferStatus(b, 1).Union());
}

inline Bytes download_start(const std::string& node, const std::string& dataset, std::uint8_t model_type = 0,
                            const std::string& article = "1100", const std::string& serial = "S-1") {
    flatbuffers::FlatBufferBuilder b;
    // Whole texts, NUL bytes included: a device's strings carry their length.
    const auto message = fbs::CreateProcessingInstanceModelDownloadStart(
        b, b.CreateString(node), b.CreateString(dataset), static_cast<fbs::ModelVariant>(model_type),
        b.CreateString(serial), b.CreateString(article));
    return finish(b, 4, message.Union());
}

inline Bytes download_cancel(const std::string& node) {
    flatbuffers::FlatBufferBuilder b;
    return finish(b, 5, fbs::CreateProcessingInstanceModelDownloadCancelDirect(b, node.c_str(), "S-1", "1100").Union());
}

// A table with the given fields only: (slot, offset) pairs and (slot, byte) pairs, the latter
// written even when 0.
struct RawTable {
    std::vector<std::pair<flatbuffers::voffset_t, flatbuffers::Offset<void>>> offsets;
    std::vector<std::pair<flatbuffers::voffset_t, std::uint8_t>> bytes;

    flatbuffers::Offset<void> build(flatbuffers::FlatBufferBuilder& b) const {
        const auto start = b.StartTable();
        for (const auto& [slot, offset] : offsets) b.AddOffset(slot, offset);
        b.ForceDefaults(true);
        for (const auto& [slot, value] : bytes) b.AddElement<std::uint8_t>(slot, value, 0);
        b.ForceDefaults(false);
        return flatbuffers::Offset<void>{b.EndTable(start)};
    }
};

inline Bytes finish_raw(flatbuffers::FlatBufferBuilder& b, flatbuffers::Offset<void> root) {
    b.Finish(root);
    return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

// An envelope whose tag is written although it is NONE, beside a value that is no table at all:
// a builder that forces defaults may send it, and the hub passes it without reading the value.
inline Bytes written_none_with_value() {
    flatbuffers::FlatBufferBuilder b;
    const auto not_a_table = b.CreateString("\xff\xfe");
    return finish_raw(b, RawTable{{{6, not_a_table.Union()}}, {{4, 0}}}.build(b));
}

}  // namespace kestrino::test::gateway
