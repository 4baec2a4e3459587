#pragma once

#include "service/db/sqlite.hpp"
#include "util/error.hpp"

#include <boost/uuid/uuid.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrino::service::db {

// How far an image's upload has come; stored as its code.
enum class ImageDataStatus : std::int64_t { Ready = 0, Deleted = 1, Uploaded = 2 };

// One key/value pair sent with an image.
struct ImageDataMetadata {
    std::string key;
    std::string value;
    friend bool operator==(const ImageDataMetadata&, const ImageDataMetadata&) = default;
};

// The record of one stored image; its pixels are the file named by `uuid` and `data_format`.
// Field order is the column order of `image_data` and the key order of the JSON form.
struct ImageData {
    std::uint64_t id = 0;
    ImageDataStatus status = ImageDataStatus::Ready;
    boost::uuids::uuid uuid{};
    std::string camera_article_number;
    std::string camera_serial_number;
    std::string uploader_article_number;
    std::string uploader_serial_number;
    std::string uploader_user_defined_name;
    boost::uuids::uuid target_dataset_id{};
    std::vector<std::string> tags;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t channels = 0;
    std::uint8_t data_format = 0;  // 0 PNG, 1 BMP, 2 JPG; other codes pass through
    std::vector<ImageDataMetadata> metadata;

    friend bool operator==(const ImageData&, const ImageData&) = default;
};

// Reads a row holding the 15 columns of `image_data` in table order. The error names the first
// column that breaks its rule.
util::Result<ImageData> image_data_from_row(sqlite3_stmt* row);

// A 16-byte BLOB as a UUID; nullopt for any other value.
std::optional<boost::uuids::uuid> uuid_from_column(sqlite3_stmt* row, int col);
// A data format code, 0..255. Rows written before codes were stored unsigned hold the codes from
// 128 up as -128..-1; those read as the code they stand for. nullopt for any other value.
std::optional<std::uint8_t> data_format_from_column(sqlite3_stmt* row, int col);

// The compact JSON texts stored in the `tags` and `metadata` columns.
std::string tags_to_text(const std::vector<std::string>& tags);
std::string metadata_to_text(const std::vector<ImageDataMetadata>& metadata);

// The stored texts read back, in time linear in their length. Tags: one JSON array of strings.
// Metadata: one JSON array whose entries are objects with the string members "key" and "value"
// (either one twice is refused; further members are skipped) or arrays of exactly two strings,
// key first. JSON blanks may follow the array, nothing else. The error names the column.
util::Result<std::vector<std::string>> tags_from_text(const std::string& text);
util::Result<std::vector<ImageDataMetadata>> metadata_from_text(const std::string& text);

// "Ready", "Deleted", "Uploaded".
const char* image_data_status_name(ImageDataStatus status);

// The JSON object of the image list: id, status, uuid, cameraArticleNumber, cameraSerialNumber,
// uploaderArticleNumber, uploaderSerialNumber, uploaderUserDefinedName, targetDatasetId, tags,
// width, height, channels, dataFormat ("PNG", "BMP", "JPG"; the bare code for others), metadata.
nlohmann::ordered_json image_data_to_json(const ImageData& image);
void to_json(nlohmann::ordered_json& j, const ImageData& image);

}  // namespace kestrino::service::db
