#pragma once

#include "util/error.hpp"

#include "fbs/processing_instance_api_generated.h"

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kestrino::device_message {

// Limits of one verification: nesting depth in tables, number of tables, and the bytes of all
// ranges checked, counted each time a range is checked (so that shared sub-objects cannot
// multiply the work beyond the limit).
struct VerifyLimits {
    unsigned max_depth = 64;
    unsigned max_tables = 1'000'000;
    std::uint64_t max_checked_bytes = std::uint64_t{1} << 31;
};

// Verifies received bytes as a device-to-hub envelope and returns a read view into them (valid
// while the bytes live). Besides the runtime's structural checks it requires valid UTF-8 in every
// string and consistent union pairs: a tag without a value or a value without a tag fails, while
// the value under a tag written as NONE or past the last variant is not looked at.
// Nothing of a buffer that fails is read, and no input ends the process. The error text names the
// fault and the path of fields, union variants and vector indices that led to it. The bytes must
// start on an 8-byte boundary (as a vector's do, see aligned_for_reading); a buffer that does
// not is refused.
util::Result<const fbs::GatewayEnvelope*> verify_message(std::span<const std::uint8_t> bytes);
util::Result<const fbs::GatewayEnvelope*> verify_message(std::span<const std::uint8_t> bytes,
                                                         const VerifyLimits& limits);

// Whether bytes starting at `data` can be verified and read in place.
bool aligned_for_reading(const void* data) noexcept;

// A parsed model download request.
struct ModelDownloadRequest {
    std::string node_uuid;  // as received
    boost::uuids::uuid dataset_id{};
    fbs::ModelVariant variant = fbs::ModelVariant::LATEST;

    friend bool operator==(const ModelDownloadRequest&, const ModelDownloadRequest&) = default;
};

// Reads a verified start request. Errors, whole texts: "Failed to parse dataset id" (checked
// first), "Failed to parse model variant".
util::Result<ModelDownloadRequest> parse_model_download_start(const fbs::ProcessingInstanceModelDownloadStart& start);

// Builds the envelope table (the same layout in both directions) around a finished message table.
flatbuffers::Offset<fbs::GatewayEnvelope> create_gateway_envelope(flatbuffers::FlatBufferBuilder& builder,
                                                                  std::uint8_t tag,
                                                                  flatbuffers::Offset<void> message);

// One metadata entry of an image.
flatbuffers::Offset<fbs::KeyValue> create_key_value(flatbuffers::FlatBufferBuilder& builder, std::string_view key,
                                                    std::string_view value);

// Hub-to-device messages. Each resets `builder` and returns the finished bytes, which live in the
// builder until its next use. A message that would not fit in one buffer (2 GiB) is refused with
// an error instead of being built.
util::Result<std::span<const std::uint8_t>> build_model_download_status(flatbuffers::FlatBufferBuilder& builder,
                                                                        std::string_view node_uuid,
                                                                        std::uint8_t status);
util::Result<std::span<const std::uint8_t>> build_model_download_data(flatbuffers::FlatBufferBuilder& builder,
                                                                      std::string_view node_uuid,
                                                                      std::string_view name,
                                                                      std::span<const std::uint8_t> blob);

// Names for log lines: "LATEST"/"PRIMARY", "NONE"/"ImageDataV1", "PNG"/"BMP"/"JPG"; any other
// value gives "<UNKNOWN n>".
std::string model_variant_name(std::uint8_t value);
std::string image_data_union_name(std::uint8_t value);
std::string data_format_name(std::uint8_t value);

// Writes `key` with the format's name as a JSON string into `object`.
void data_format_to_json(nlohmann::json& object, std::string_view key, fbs::DataFormat format);
void data_format_to_json(nlohmann::ordered_json& object, std::string_view key, fbs::DataFormat format);

}  // namespace kestrino::device_message
