#pragma once

#include "fbs/processing_instance_api_generated.h"
#include "service/db/image_data.hpp"
#include "service/service_fwd.hpp"

#include <spdlog/logger.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace kestrino::service::storage {

// Temporary files of saves in progress start with this in the images folder; whatever a crash
// left of them is removed by clean_interrupted_saves.
inline constexpr std::string_view kSavingPrefix = ".saving-";

// The key/value pairs of a message, in message order (none when absent).
std::vector<db::ImageDataMetadata> read_image_metadata(
    const flatbuffers::Vector<flatbuffers::Offset<fbs::KeyValue>>* metadata);

// Saves one image message (a whole device envelope) as a file in `images_dir` and a Ready row.
// The file is written under a temporary name, flushed and renamed before the row is inserted, so
// no row ever names a missing or half-written file. BMP data is stored as PNG. Failures are
// logged on `log` and end the save; a failing insert removes a file that this save created and
// throws db::DbFailure ("Failed to insert image data: ...").
void storage_save_image(const std::filesystem::path& images_dir, db::Database& db,
                        std::span<const std::uint8_t> message, spdlog::logger& log);

// Removes the temporary files of saves that a crash interrupted. Blocking.
void clean_interrupted_saves(const std::filesystem::path& images_dir, spdlog::logger& log);

}  // namespace kestrino::service::storage
