#include "util/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <vector>

namespace kestrino::util::strict_json {

namespace {

// Stands for the value of a key that occurred twice in its object. JSON text cannot produce a
// binary value, so the marker never collides with anything read.
Json duplicate_marker() { return Json::binary({}); }

}  // namespace

std::string without_tag(const char* what) {
    std::string_view text{what};
    if (text.starts_with('[')) {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string{text};
}

namespace detail {
bool is_duplicate_marker(const Json& value) noexcept { return value.is_binary(); }
Error missing_field(std::string_view where, std::string_view key) {
    return Error{fmt::format("{}: missing field `{}`", where, key)};
}
Error duplicate_field(std::string_view where, std::string_view key) {
    return Error{fmt::format("{}: duplicate field `{}`", where, key)};
}
Error invalid_length(std::string_view where, std::size_t size, std::size_t expected) {
    return Error{fmt::format("{}: invalid length {}, expected {} elements", where, size, expected)};
}
}  // namespace detail

// The tree parser keeps only one value of a repeated key, so the callback replaces every repeated
// key's value by the duplicate marker when its object closes.
Result<Json> parse_tree(std::string_view text) {
    // The library would skip a byte-order mark; the text must not carry one.
    if (text.starts_with("\xEF\xBB\xBF")) return Error{"parse error at line 1, column 1: a byte-order mark is not allowed"};
    // The library takes a NUL byte for the end of the text and would ignore whatever follows it.
    // JSON allows it nowhere, not even inside a string.
    if (const auto at = text.find('\0'); at != std::string_view::npos) {
        const auto line_start = text.rfind('\n', at);
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
        const auto column = line_start == std::string_view::npos ? at + 1 : at - line_start;
        return Error{fmt::format("parse error at line {}, column {}: a NUL character is not allowed", line, column)};
    }

    struct OpenObject {
        std::set<std::string> keys;
        std::vector<std::string> repeated;
    };
    std::vector<OpenObject> open;
    auto mark_duplicates = [&open](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case Json::parse_event_t::key: {
                auto& object = open.back();
                auto key = parsed.get<std::string>();
                if (!object.keys.insert(key).second) object.repeated.push_back(std::move(key));
                break;
            }
            case Json::parse_event_t::object_end:
                for (const auto& key : open.back().repeated) parsed[key] = duplicate_marker();
                open.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return Result<Json>{boost::system::in_place_value,
                            Json::parse(text, mark_duplicates, /*allow_exceptions=*/true, /*ignore_comments=*/false)};
    } catch (const Json::exception& e) {
        return Error{without_tag(e.what())};
    }
}

Error invalid_type(const Json& value, std::string_view expected, std::string_view where) {
    return Error{fmt::format("{}: invalid type: {}, expected {}", where, value.type_name(), expected)};
}

Result<bool> read_bool(const Json& value, std::string_view where) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean", where);
    return value.get<bool>();
}

Result<std::string> read_string(const Json& value, std::string_view where) {
    if (!value.is_string()) return invalid_type(value, "a string", where);
    return Result<std::string>{boost::system::in_place_value, value.get<std::string>()};
}

Result<std::uint64_t> read_unsigned(const Json& value, std::uint64_t max, std::string_view where) {
    // Integers only: 8080.0 and 8e3 are floats to the parser and are refused with them.
    if (!value.is_number_integer()) return invalid_type(value, fmt::format("an integer from 0 to {}", max), where);
    const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= max
                                                     : value.get<std::int64_t>() >= 0 &&
                                                           static_cast<std::uint64_t>(value.get<std::int64_t>()) <= max;
    if (!in_range) {
        return Error{fmt::format("{}: invalid value: {}, expected an integer from 0 to {}", where, value.dump(), max)};
    }
    return value.is_number_unsigned() ? value.get<std::uint64_t>()
                                      : static_cast<std::uint64_t>(value.get<std::int64_t>());
}

}  // namespace kestrino::util::strict_json
