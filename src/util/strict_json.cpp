#include "util/strict_json.hpp"

#include <fmt/format.h>

#include <algorithm>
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

namespace {

// Builds the tree in one linear pass (the library's callback parser rescans an object's members
// each time one of its objects closes). A repeated key's value is replaced by the duplicate
// marker when its object closes; the last value is what a repeated key holds until then.
class TreeBuilder : public nlohmann::json_sax<Json> {
public:
    explicit TreeBuilder(Json& root) : root_{root} {}

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override { return put(value); }
    bool number_unsigned(number_unsigned_t value) override { return put(value); }
    bool number_float(number_float_t value, const string_t&) override { return put(value); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t& value) override { return put(std::move(value)); }

    bool start_object(std::size_t) override {
        open_.push_back(Open{place(Json::value_t::object), {}});
        return true;
    }
    bool key(string_t& name) override {
        auto& members = open_.back().value->get_ref<Json::object_t&>();
        auto [at, fresh] = members.try_emplace(std::move(name));
        if (!fresh) open_.back().repeated.push_back(at->first);
        member_ = &at->second;
        return true;
    }
    bool end_object() override {
        auto& closed = open_.back();
        for (const auto& name : closed.repeated) (*closed.value)[name] = duplicate_marker();
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        open_.push_back(Open{place(Json::value_t::array), {}});
        return true;
    }
    bool end_array() override {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = without_tag(e.what());
        return false;
    }

    const std::string& error() const { return error_; }

private:
    struct Open {
        Json* value;
        std::vector<std::string> repeated;
    };

    template <class Value>
    bool put(Value&& value) {
        place(Json(std::forward<Value>(value)));
        return true;
    }

    // Where the next value goes: the root, the end of the open array, or the member just named.
    Json* place(Json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        auto& parent = *open_.back().value;
        if (parent.is_array()) {
            auto& items = parent.get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        *member_ = std::move(value);
        return member_;
    }

    Json& root_;
    std::vector<Open> open_;
    Json* member_ = nullptr;
    std::string error_;
};

}  // namespace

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
    Json tree;
    TreeBuilder builder{tree};
    if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false))
        return Error{builder.error()};
    return Result<Json>{boost::system::in_place_value, std::move(tree)};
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
