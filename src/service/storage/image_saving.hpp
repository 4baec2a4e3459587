#pragma once

#include "fbs/processing_instance_api_generated.h"
#include "service/db/image_data.hpp"
#include "service/db/image_queries.hpp"
#include "service/service_fwd.hpp"
#include "service/storage/save_space.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace kestrino::service::storage {

// Temporary files of saves in progress start with this in the images folder; whatever a crash
// left of them is removed by remove_files_without_rows.
inline constexpr std::string_view kSavingPrefix = ".saving-";

// What one image may carry besides its pixels. Every page of the image list holds whole rows, so
// no row may be large enough to make a page slow: an image over any of these bounds is refused
// when it is received, before its file and row are written.
inline constexpr std::size_t kMaxMetadataEntries = 1024;
inline constexpr std::size_t kMaxMetadataBytes = 64 * 1024;  // keys and values together
inline constexpr std::size_t kMaxTags = 256;
inline constexpr std::size_t kMaxTagBytes = 16 * 1024;  // all tags together
inline constexpr std::size_t kMaxNameBytes = 1024;      // each of the device's names and numbers

// The key/value pairs of a message, in message order (none when absent).
std::vector<db::ImageDataMetadata> read_image_metadata(
    const flatbuffers::Vector<flatbuffers::Offset<fbs::KeyValue>>* metadata);

// Saves one image message (a whole device envelope) as a file in `images_dir` and a Ready row.
// The file is written under a temporary name, flushed and renamed before the row is inserted, so
// no row ever names a missing or half-written file. BMP data is stored as PNG. With `space`, the
// bytes of the file and the row are reserved on the images volume first, and the save is refused
// when they would take it past its safety limit. Every failure ends the save, is logged on `log`
// (an image over the bounds above with one WARN line naming the device and the sizes; the limit's
// refusal with the space's own warning) and is returned; a failing insert removes a file that
// this save created and is the error "Failed to insert image data" over the cause.
[[nodiscard]] util::Result<void> storage_save_image(const std::filesystem::path& images_dir, db::Database& db,
                                                    std::span<const std::uint8_t> message, spdlog::logger& log,
                                                    SaveSpace* space = nullptr);

// What to do with an image file that no row names.
enum class UnnamedImages { remove, keep };

struct FolderCleaning {
    std::size_t removed = 0;  // files removed, temporary ones included
    std::size_t kept = 0;     // image files without a row that were kept
};

// Cleans the images folder of what an interrupted run left: the temporary files of saves, the
// partial files that imports of earlier versions extracted into the folder itself
// (".<name>.part-<16 hex digits>"; an import now stages its files beside the folder), and the
// image files (a UUID in canonical form, a dot and an image extension) that none of `named` names,
// whose row was never inserted. Files of other names are left alone; a file that cannot be removed
// is logged. Ends early once `stop` is cancelled. Blocking; only while nothing saves or imports.
FolderCleaning remove_files_without_rows(const std::filesystem::path& images_dir, std::vector<db::ImageFileKey> named,
                                         UnnamedImages unnamed, spdlog::logger& log,
                                         const util::CancellationToken& stop = {});

}  // namespace kestrino::service::storage
