/*
 * Turns the JSON text of a cloud reply into a record, or into an error naming the first thing that
 * did not fit. The readers share one chain: parse_strict builds the value, record_fields finds the
 * fields in the order of the reader's kNames, and text_field or device_key checks and copies them.
 * The first failing step ends the reader, so a record is returned only when complete. The field
 * pointers refer into the parsed value, which therefore stays in a local until the record is
 * built.
 */
#include "service/tesselo/api/records.hpp"

#include "util/uuid_text.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <set>
#include <span>

namespace kestrino::service::tesselo::api {

namespace {

using Json = nlohmann::json;

// Words a value for the "invalid type" messages. Scalars carry their content, so 5 gives "integer
// `5`", while arrays and objects give only their sort. dump() throws on text that is not UTF-8,
// which cannot happen for values from Json::parse, since the parser refuses such text.
std::string type_name(const Json& v) {
    switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

// Parses one JSON value with nothing but whitespace around it, refusing a key given twice in
// any object.
util::Result<Json> parse_strict(std::string_view body) {
    // One set of names per object still open, the innermost last. The same name at two depths is
    // therefore no duplicate: {"a":{"a":1}} passes, {"a":1,"a":2} fails on `a`.
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> duplicate;
    Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
        switch (event) {
        case Json::parse_event_t::object_start: keys.emplace_back(); break;
        case Json::parse_event_t::object_end:
            if (!keys.empty()) keys.pop_back();
            break;
        case Json::parse_event_t::key:
            // The insert runs before duplicate is looked at, so names go on being collected, but
            // only the first repeated one is kept for the message.
            if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
                duplicate = parsed.get<std::string>();
            break;
        default: break;
        }
        // False would drop the element from the result. The parse runs on after a duplicate, so a
        // syntax error further along is reported in its place.
        return true;
    };
    Json value;
    try {
        // An empty body and text after the value both throw here, as does a number too large for a
        // double.
        value = Json::parse(body.begin(), body.end(), check);
    } catch (const Json::exception& e) {
        return util::Error{e.what()};
    }
    if (duplicate) return util::Error{fmt::format("duplicate field `{}`", *duplicate)};
    // Json converts from many types, so in_place_value states that this is the value and not the
    // error.
    return util::Result<Json>{boost::system::in_place_value, std::move(value)};
}

// The values of a record's fields, by name from an object or by position from an array.
util::Result<std::vector<const Json*>> record_fields(const Json& v, std::span<const std::string_view> names,
                                                     std::string_view record) {
    // Filled in the order of `names`, whatever the order of the keys in the object, so callers can
    // index it by position in kNames. The pointers are valid only as long as `v`.
    std::vector<const Json*> out;
    if (v.is_object()) {
        for (auto name : names) {
            auto it = v.find(std::string{name});
            // Only absence fails here. A key holding null is found, and is refused later by the
            // type check of its reader.
            if (it == v.end()) return util::Error{fmt::format("missing field `{}`", name)};
            out.push_back(&*it);
        }
        return out;
    }
    if (v.is_array()) {
        // By position nothing can be skipped, so the length must match exactly: ["A"] for two
        // names gives "invalid length 1, expected struct OwnedDeviceKey with 2 elements".
        if (v.size() != names.size())
            return util::Error{fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), record,
                                           names.size())};
        for (const auto& e : v) out.push_back(&e);
        return out;
    }
    return util::Error{fmt::format("invalid type: {}, expected struct {}", type_name(v), record)};
}

util::Result<std::string> text_field(const Json& v) {
    if (!v.is_string()) return util::Error{fmt::format("invalid type: {}, expected a string", type_name(v))};
    // An Error can be made from a text as well, so the string is marked as the value.
    return util::Result<std::string>{boost::system::in_place_value, v.get<std::string>()};
}

// Takes {"articleNumber":"A","serialNumber":"7"} and ["A","7"] as the same key. The order of
// kNames fixes both the indexes below and the meaning of the array form, so the two must change
// together.
util::Result<device::OwnedDeviceKey> device_key(const Json& v) {
    static constexpr std::array<std::string_view, 2> kNames{"articleNumber", "serialNumber"};
    auto f = record_fields(v, kNames, "OwnedDeviceKey");
    if (!f) return f.error();
    auto article = text_field(*(*f)[0]);
    if (!article) return article.error();
    auto serial = text_field(*(*f)[1]);
    if (!serial) return serial.error();
    return device::OwnedDeviceKey{std::move(*article), std::move(*serial)};
}

}  // namespace

std::string uuid_text(const boost::uuids::uuid& id) { return boost::uuids::to_string(id); }

// Only the type of the field is checked: an empty string is a good value and reaches the caller as
// it is.
util::Result<ImageUploadDetails> parse_image_upload_details(std::string_view body) {
    static constexpr std::array<std::string_view, 1> kNames{"kestrinoConnectionString"};
    auto v = parse_strict(body);
    if (!v) return v.error();
    auto f = record_fields(*v, kNames, "ImageUploadDetails");
    if (!f) return f.error();
    auto s = text_field(*(*f)[0]);
    if (!s) return s.error();
    return ImageUploadDetails{std::move(*s)};
}

util::Result<GetDevicesResponse> parse_get_devices_response(std::string_view body) {
    static constexpr std::array<std::string_view, 1> kNames{"items"};
    auto v = parse_strict(body);
    if (!v) return v.error();
    auto f = record_fields(*v, kNames, "GetDevicesResponse");
    if (!f) return f.error();
    const Json& items = *(*f)[0];
    if (!items.is_array()) return util::Error{fmt::format("invalid type: {}, expected a sequence", type_name(items))};
    GetDevicesResponse out;
    // One bad item fails the whole reply instead of being left out, while an empty sequence gives
    // an empty list.
    for (const auto& item : items) {
        auto key = device_key(item);
        if (!key) return key.error();
        out.items.push_back(std::move(*key));
    }
    return out;
}

util::Result<Model> parse_model(std::string_view body) {
    static constexpr std::array<std::string_view, 2> kNames{"id", "name"};
    auto v = parse_strict(body);
    if (!v) return v.error();
    auto f = record_fields(*v, kNames, "Model");
    if (!f) return f.error();
    auto id_text = text_field(*(*f)[0]);
    if (!id_text) return id_text.error();
    auto id = util::parse_uuid(*id_text);
    // Quotes the text as it came, in JSON quotes. The id is checked before the type of the name,
    // so a reply wrong in both reports the id.
    if (!id) return util::Error{fmt::format("invalid value: {}, expected a UUID", (*f)[0]->dump())};
    auto name = text_field(*(*f)[1]);
    if (!name) return name.error();
    return Model{*id, std::move(*name)};
}

util::Result<Dataset> parse_dataset(std::string_view body) {
    static constexpr std::array<std::string_view, 1> kNames{"name"};
    auto v = parse_strict(body);
    if (!v) return v.error();
    auto f = record_fields(*v, kNames, "Dataset");
    if (!f) return f.error();
    auto name = text_field(*(*f)[0]);
    if (!name) return name.error();
    return Dataset{std::move(*name)};
}

}  // namespace kestrino::service::tesselo::api
