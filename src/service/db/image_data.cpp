#include "service/db/image_data.hpp"

#include "util/utf8.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <limits>

namespace kestrino::service::db {

namespace {

using Json = nlohmann::json;

util::Error bad_column(const char* column, const char* why) {
    return util::Error{std::string{"Invalid value in column '"} + column + "': " + why};
}

// Parses one JSON text; the parser itself refuses trailing text other than JSON blanks.
// Duplicated "key" or "value" members of a metadata entry (objects directly inside the top-level
// array) are reported through `duplicate`.
std::optional<Json> parse_json(const std::string& text, bool* duplicate = nullptr) {
    struct Seen {
        bool key = false;
        bool value = false;
    };
    std::vector<Seen> objects;
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (duplicate == nullptr) return true;
        if (event == Json::parse_event_t::object_start) objects.emplace_back();
        if (event == Json::parse_event_t::object_end && !objects.empty()) objects.pop_back();
        if (event == Json::parse_event_t::key && depth == 2 && objects.size() == 1 && parsed.is_string()) {
            const auto& name = parsed.get_ref<const std::string&>();
            bool* flag = name == "key" ? &objects.back().key : name == "value" ? &objects.back().value : nullptr;
            if (flag != nullptr) {
                if (*flag) *duplicate = true;
                *flag = true;
            }
        }
        return true;
    };
    try {
        return Json::parse(text, callback);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

util::Result<std::vector<std::string>> tags_from_text(const std::string& text) {
    auto json = parse_json(text);
    if (!json || !json->is_array()) return bad_column("tags", "not a JSON array of strings");
    std::vector<std::string> tags;
    for (auto& item : *json) {
        if (!item.is_string()) return bad_column("tags", "not a JSON array of strings");
        tags.push_back(std::move(item.get_ref<std::string&>()));
    }
    return tags;
}

util::Result<std::vector<ImageDataMetadata>> metadata_from_text(const std::string& text) {
    bool duplicate = false;
    auto json = parse_json(text, &duplicate);
    if (!json || !json->is_array()) return bad_column("metadata", "not a JSON array of entries");
    if (duplicate) return bad_column("metadata", "duplicate field in an entry");
    std::vector<ImageDataMetadata> entries;
    for (auto& item : *json) {
        if (item.is_object()) {
            auto key = item.find("key");
            auto value = item.find("value");
            if (key == item.end() || value == item.end() || !key->is_string() || !value->is_string())
                return bad_column("metadata", "an entry lacks its key or value");
            entries.push_back({key->get<std::string>(), value->get<std::string>()});
        } else if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
            entries.push_back({item[0].get<std::string>(), item[1].get<std::string>()});
        } else {
            return bad_column("metadata", "an entry is neither an object nor a pair of strings");
        }
    }
    return entries;
}

util::Result<std::string> text_column(sqlite3_stmt* row, int col, const char* name) {
    auto text = column_text(row, col);
    if (!text || !util::is_valid_utf8(*text)) return bad_column(name, "not a UTF-8 text");
    return util::Result<std::string>{boost::system::in_place_value, std::move(*text)};
}

util::Result<std::uint32_t> u32_column(sqlite3_stmt* row, int col, const char* name) {
    auto value = column_int(row, col);
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max())
        return bad_column(name, "not an integer from 0 to 4294967295");
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::optional<boost::uuids::uuid> uuid_from_column(sqlite3_stmt* row, int col) {
    auto bytes = column_blob(row, col);
    if (!bytes || bytes->size() != 16) return std::nullopt;
    boost::uuids::uuid id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

std::optional<std::uint8_t> data_format_from_column(sqlite3_stmt* row, int col) {
    auto value = column_int(row, col);
    if (!value || *value < -128 || *value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*value);  // -56 was how 200 used to be stored
}

util::Result<ImageData> image_data_from_row(sqlite3_stmt* row) {
    ImageData image;

    auto id = column_int(row, 0);
    if (!id || *id < 0) return bad_column("id", "not an integer of 0 or more");
    image.id = static_cast<std::uint64_t>(*id);

    auto status = column_int(row, 1);
    if (!status || *status < 0 || *status > 2) return bad_column("status", "not a status code");
    image.status = static_cast<ImageDataStatus>(*status);

    auto uuid = uuid_from_column(row, 2);
    if (!uuid) return bad_column("uuid", "not a 16-byte BLOB");
    image.uuid = *uuid;

    struct TextField {
        int col;
        const char* name;
        std::string ImageData::*field;
    };
    static constexpr TextField kTexts[] = {
        {3, "camera_article_number", &ImageData::camera_article_number},
        {4, "camera_serial_number", &ImageData::camera_serial_number},
        {5, "uploader_article_number", &ImageData::uploader_article_number},
        {6, "uploader_serial_number", &ImageData::uploader_serial_number},
        {7, "uploader_user_defined_name", &ImageData::uploader_user_defined_name},
    };
    for (const auto& text : kTexts) {
        auto value = text_column(row, text.col, text.name);
        if (!value) return value.error();
        image.*text.field = std::move(*value);
    }

    auto dataset = uuid_from_column(row, 8);
    if (!dataset) return bad_column("target_dataset_id", "not a 16-byte BLOB");
    image.target_dataset_id = *dataset;

    auto tags_text = column_text_or_blob(row, 9);
    if (!tags_text) return bad_column("tags", "not a text");
    auto tags = tags_from_text(*tags_text);
    if (!tags) return tags.error();
    image.tags = std::move(*tags);

    struct SizeField {
        int col;
        const char* name;
        std::uint32_t ImageData::*field;
    };
    static constexpr SizeField kSizes[] = {
        {10, "width", &ImageData::width}, {11, "height", &ImageData::height}, {12, "channels", &ImageData::channels}};
    for (const auto& size : kSizes) {
        auto value = u32_column(row, size.col, size.name);
        if (!value) return value.error();
        image.*size.field = *value;
    }

    auto format = data_format_from_column(row, 13);
    if (!format) return bad_column("data_format", "not an integer from -128 to 255");
    image.data_format = *format;

    auto metadata_text = column_text_or_blob(row, 14);
    if (!metadata_text) return bad_column("metadata", "not a text");
    auto metadata = metadata_from_text(*metadata_text);
    if (!metadata) return metadata.error();
    image.metadata = std::move(*metadata);
    return image;
}

std::string tags_to_text(const std::vector<std::string>& tags) { return Json(tags).dump(); }

std::string metadata_to_text(const std::vector<ImageDataMetadata>& metadata) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& entry : metadata) array.push_back({{"key", entry.key}, {"value", entry.value}});
    return array.dump();
}

const char* image_data_status_name(ImageDataStatus status) {
    switch (status) {
        case ImageDataStatus::Ready: return "Ready";
        case ImageDataStatus::Deleted: return "Deleted";
        default: return "Uploaded";
    }
}

nlohmann::ordered_json image_data_to_json(const ImageData& image) {
    nlohmann::ordered_json format;
    switch (image.data_format) {
        case 0: format = "PNG"; break;
        case 1: format = "BMP"; break;
        case 2: format = "JPG"; break;
        default: format = image.data_format; break;  // a code without a name, as the number
    }
    auto metadata = nlohmann::ordered_json::array();
    for (const auto& entry : image.metadata) metadata.push_back({{"key", entry.key}, {"value", entry.value}});
    return nlohmann::ordered_json{
        {"id", image.id},
        {"status", image_data_status_name(image.status)},
        {"uuid", boost::uuids::to_string(image.uuid)},
        {"cameraArticleNumber", image.camera_article_number},
        {"cameraSerialNumber", image.camera_serial_number},
        {"uploaderArticleNumber", image.uploader_article_number},
        {"uploaderSerialNumber", image.uploader_serial_number},
        {"uploaderUserDefinedName", image.uploader_user_defined_name},
        {"targetDatasetId", boost::uuids::to_string(image.target_dataset_id)},
        {"tags", image.tags},
        {"width", image.width},
        {"height", image.height},
        {"channels", image.channels},
        {"dataFormat", std::move(format)},
        {"metadata", std::move(metadata)},
    };
}

void to_json(nlohmann::ordered_json& j, const ImageData& image) { j = image_data_to_json(image); }

}  // namespace kestrino::service::db
