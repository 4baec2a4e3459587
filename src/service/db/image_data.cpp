/*
 * Converts stored `image_data` rows into ImageData values, and those values into the JSON texts
 * kept in the table and the JSON object shown outside. image_data_from_row checks the columns in
 * table order and returns at the first bad one, with an error built by bad_column that names it.
 * Two columns hold JSON themselves: tags_from_text parses a small tree, while metadata_from_text
 * feeds parser events to a MetadataReader and then takes its result. tags_to_text and
 * metadata_to_text write the forms those two readers accept, so a change to one side needs a
 * matching change to the other.
 */
#include "service/db/image_data.hpp"

#include "util/utf8.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

namespace kestrino::service::db {

namespace {

using Json = nlohmann::json;

// Gives texts such as "Invalid value in column 'uuid': not a 16-byte BLOB". read_deleted in
// image_queries.cpp spells out the same wording by hand, so the two must change together.
util::Error bad_column(const char* column, const char* why) {
    return util::Error{std::string{"Invalid value in column '"} + column + "': " + why};
}

constexpr const char* kNotEntries = "not a JSON array of entries";
constexpr const char* kDuplicate = "duplicate field in an entry";
constexpr const char* kLacking = "an entry lacks its key or value";
constexpr const char* kNeither = "an entry is neither an object nor a pair of strings";

// Reads the metadata text event by event, keeping only the entries. nlohmann's callback parser
// looks through the whole array for a discarded value after every object it closes, which makes
// a long array of objects quadratic; this reader does constant work per event and builds no tree.
class MetadataReader {
public:
    using string_t = Json::string_t;

    // Like the other event handlers, returns true to go on and false to make the parser stop; the
    // reason for a stop is kept in error_.
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(Json::number_integer_t) { return scalar(); }
    bool number_unsigned(Json::number_unsigned_t) { return scalar(); }
    bool number_float(Json::number_float_t, const string_t&) { return scalar(); }
    bool binary(Json::binary_t&) { return scalar(); }

    bool string(string_t& text) {
        if (skipped_ > 0) return true;
        if (depth_ < 2) return fail(depth_ == 0 ? kNotEntries : kNeither);
        // Strings of a pair are told apart by position: in ["a", "b"] the count is 0 at "a", the
        // key, and 1 at "b", the value.
        if (entry_ == Entry::pair) {
            if (pair_count_ == 0) key_ = std::move(text);
            if (pair_count_ == 1) value_ = std::move(text);
            ++pair_count_;  // more than two is refused when the pair ends
            return true;
        }
        if (member_ == Member::key) key_ = std::move(text);
        if (member_ == Member::value) value_ = std::move(text);
        // One name announces one value, so the expectation ends here and the next name sets it
        // again.
        member_ = Member::other;
        return true;
    }

    bool start_object(std::size_t) { return open(Entry::object); }
    bool start_array(std::size_t) { return open(Entry::pair); }

    bool key(string_t& name) {
        // Names inside a skipped container are ignored, so a nested "key" cannot count as a member
        // of the entry around it.
        if (skipped_ > 0) return true;
        if (name == "key") return take_member(Member::key, has_key_);
        if (name == "value") return take_member(Member::value, has_value_);
        member_ = Member::other;
        return true;
    }

    bool end_object() {
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        // Reached only for an entry, since the outer container must be an array. The flags are set
        // when the name is read, but a value that is not a string fails in scalar() or open(), so
        // both flags set means both strings arrived.
        if (!has_key_ || !has_value_) return fail(kLacking);
        return end_entry();
    }

    bool end_array() {
        if (skipped_ > 0) {
            --skipped_;
            return true;
        }
        // With nothing being skipped, depth 1 means the outer array is closing and depth 2 means a
        // pair is.
        if (depth_ == 1) {
            depth_ = 0;
            done_ = true;
            return true;
        }
        // Refuses [], ["a"] and ["a", "b", "c"] alike; the surplus string was counted but not
        // stored.
        if (pair_count_ != 2) return fail(kNeither);
        return end_entry();
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        // Also reached for text after a complete array, as in `[] x`, when done_ is already true.
        return fail(kNotEntries);
    }

    // The entries, or the reason the text was refused.
    util::Result<std::vector<ImageDataMetadata>> result() && {
        // The error is tested before done_ because trailing text fails after the outer array has
        // closed. Moving the entries out uses the reader up, hence the && on this method.
        if (error_ != nullptr) return bad_column("metadata", error_);
        if (!done_) return bad_column("metadata", kNotEntries);
        return util::Result<std::vector<ImageDataMetadata>>{boost::system::in_place_value, std::move(entries_)};
    }

private:
    enum class Entry { object, pair };
    enum class Member { other, key, value };

    bool fail(const char* why) {
        // Keeps the first reason, which is the one closest to the cause.
        if (error_ == nullptr) error_ = why;
        return false;
    }

    // A number, boolean or null: only allowed as a member that is skipped.
    bool scalar() {
        if (skipped_ > 0) return true;
        if (depth_ < 2) return fail(depth_ == 0 ? kNotEntries : kNeither);
        if (entry_ == Entry::pair) return fail(kNeither);
        // The value of "key" or "value" must be a string, so {"key": 1, "value": "b"} counts as
        // lacking its key.
        if (member_ != Member::other) return fail(kLacking);
        return true;
    }

    // Handles both kinds of opening bracket. For a further member {"x": [1]}, the object sets
    // skipped_ to 1, the array raises it to 2, and the two closings bring it back to 0, where the
    // entry resumes.
    bool open(Entry kind) {
        if (skipped_ > 0) {
            ++skipped_;
            return true;
        }
        if (depth_ == 0) {
            if (kind != Entry::pair) return fail(kNotEntries);
            depth_ = 1;
            return true;
        }
        if (depth_ == 1) {
            depth_ = 2;
            entry_ = kind;
            member_ = Member::other;
            // State left by the previous entry must go here, or its flags would make the first
            // "key" of this one a duplicate.
            has_key_ = has_value_ = false;
            pair_count_ = 0;
            return true;
        }
        // Inside an entry: a further member of an object may hold anything; nothing else may.
        if (entry_ == Entry::object && member_ == Member::other) {
            skipped_ = 1;
            return true;
        }
        return fail(entry_ == Entry::object ? kLacking : kNeither);
    }

    bool take_member(Member member, bool& seen) {
        // Refuses the second name before its value is read, so neither value silently wins.
        if (seen) return fail(kDuplicate);
        seen = true;
        member_ = member;
        return true;
    }

    bool end_entry() {
        entries_.push_back({std::move(key_), std::move(value_)});
        // A moved-from string has an unspecified content, so both are cleared before the next
        // entry uses them.
        key_.clear();
        value_.clear();
        depth_ = 1;
        return true;
    }

    std::vector<ImageDataMetadata> entries_;
    const char* error_ = nullptr;
    bool done_ = false;            // the outer array has closed
    int depth_ = 0;                // 0 outside, 1 in the outer array, 2 in an entry
    std::size_t skipped_ = 0;      // containers open inside a skipped member
    Entry entry_ = Entry::object;  // the kind of the entry being read
    Member member_ = Member::other;  // what the next value of an object entry is
    // Set by the names "key" and "value" of an object entry; a pair entry uses pair_count_
    // instead.
    bool has_key_ = false;
    bool has_value_ = false;
    int pair_count_ = 0;
    std::string key_;
    std::string value_;
};

}  // namespace

util::Result<std::vector<std::string>> tags_from_text(const std::string& text) {
    // The tree parser without a callback is linear; the library refuses trailing text other than
    // JSON blanks by itself.
    std::optional<Json> json;
    // A parse failure leaves `json` empty, so broken JSON and JSON that is not an array end in the
    // same error below. An empty text is broken JSON too; no tags are stored as [].
    try {
        json = Json::parse(text);
    } catch (const Json::exception&) {
    }
    if (!json || !json->is_array()) return bad_column("tags", "not a JSON array of strings");
    std::vector<std::string> tags;
    tags.reserve(json->size());
    for (auto& item : *json) {
        if (!item.is_string()) return bad_column("tags", "not a JSON array of strings");
        // get_ref reaches the string inside the tree, so it is moved out rather than copied.
        tags.push_back(std::move(item.get_ref<std::string&>()));
    }
    return tags;
}

util::Result<std::vector<ImageDataMetadata>> metadata_from_text(const std::string& text) {
    MetadataReader reader;
    // The bool that sax_parse returns is not needed: a stop has left its reason in the reader, and
    // result() reports it.
    try {
        Json::sax_parse(text, &reader);
    } catch (const Json::exception&) {
        return bad_column("metadata", kNotEntries);
    }
    return std::move(reader).result();
}

namespace {

util::Result<std::string> text_column(sqlite3_stmt* row, int col, const char* name) {
    auto text = column_text(row, col);
    // Checked here because nlohmann's dump() throws on strings that are not valid UTF-8, and these
    // fields later go into JSON.
    if (!text || !util::is_valid_utf8(*text)) return bad_column(name, "not a UTF-8 text");
    return util::Result<std::string>{boost::system::in_place_value, std::move(*text)};
}

util::Result<std::uint32_t> u32_column(sqlite3_stmt* row, int col, const char* name) {
    auto value = column_int(row, col);
    // The range is tested before the cast, which would otherwise turn 4294967296 into 0.
    if (!value || *value < 0 || *value > std::numeric_limits<std::uint32_t>::max())
        return bad_column(name, "not an integer from 0 to 4294967295");
    return static_cast<std::uint32_t>(*value);
}

}  // namespace

std::optional<boost::uuids::uuid> uuid_from_column(sqlite3_stmt* row, int col) {
    auto bytes = column_blob(row, col);
    // The size test also protects the copy below, as `id` has room for exactly 16 bytes.
    if (!bytes || bytes->size() != 16) return std::nullopt;
    boost::uuids::uuid id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    return id;
}

std::optional<std::uint8_t> data_format_from_column(sqlite3_stmt* row, int col) {
    auto value = column_int(row, col);
    // The cast keeps the value modulo 256, so without these bounds 256 would read as 0, the code
    // for PNG.
    if (!value || *value < -128 || *value > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*value);  // -56 was how 200 used to be stored
}

// Expects the row to be laid out as `SELECT *` gives it, since columns are found by number and not
// by name.
util::Result<ImageData> image_data_from_row(sqlite3_stmt* row) {
    ImageData image;

    auto id = column_int(row, 0);
    if (!id || *id < 0) return bad_column("id", "not an integer of 0 or more");
    image.id = static_cast<std::uint64_t>(*id);

    auto status = column_int(row, 1);
    // The bounds follow the codes of ImageDataStatus; a new status needs a higher limit here.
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
    // Ties a column number to its error name and the member it fills, so the loop below treats the
    // five text columns alike.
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

    // Needs no UTF-8 check of its own, because the JSON parser refuses ill-formed UTF-8.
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
    // Started as an array so that no metadata gives [] and not null, which metadata_from_text
    // would refuse. An entry becomes an object, as in [{"key":"a","value":"b"}].
    auto array = nlohmann::ordered_json::array();
    for (const auto& entry : metadata) array.push_back({{"key", entry.key}, {"value", entry.value}});
    return array.dump();
}

const char* image_data_status_name(ImageDataStatus status) {
    switch (status) {
        case ImageDataStatus::Ready: return "Ready";
        case ImageDataStatus::Deleted: return "Deleted";
        // Covers Uploaded as well as a value outside the enum, so the result is not null.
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
    // As an explicit array, it stays [] in the output for an image without metadata.
    auto metadata = nlohmann::ordered_json::array();
    for (const auto& entry : image.metadata) metadata.push_back({{"key", entry.key}, {"value", entry.value}});
    // ordered_json keeps the members in the order written here, where plain json would sort them
    // by name.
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

// nlohmann finds this by argument-dependent lookup, which lets an ImageData, or a vector of them,
// be assigned to an ordered_json directly.
void to_json(nlohmann::ordered_json& j, const ImageData& image) { j = image_data_to_json(image); }

}  // namespace kestrino::service::db
