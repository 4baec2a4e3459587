/*
 * Builds schema objects through factories and chained setters, then writes them as JSON. The
 * factories fill in a type, a reference or a list of alternatives, and the setters add to that.
 * Nested schemas are held by the outer one, and to_json() walks down through them. Equality
 * compares the written JSON, so whatever to_json() leaves out does not count as a difference.
 */
#include "schema/schema.hpp"

#include <algorithm>

namespace kestrino::schema {

Schema Schema::of_type(std::string_view type) {
    Schema s;
    s.types_.emplace_back(type);
    return s;
}

Schema Schema::nullable(std::string_view type) {
    Schema s = of_type(type);
    s.types_.emplace_back("null");
    return s;
}

Schema Schema::array(Schema items) {
    Schema s = of_type("array");
    // A Schema cannot hold itself by value, so the items sit behind a pointer. Copies of the array
    // schema share them, which is sound because they are const.
    s.items_ = std::make_shared<const Schema>(std::move(items));
    return s;
}

Schema Schema::nullable_array(Schema items) {
    Schema s = array(std::move(items));
    s.types_.emplace_back("null");
    return s;
}

Schema Schema::ref(std::string_view component_name) {
    Schema s;
    s.ref_ = component_ref(component_name);
    return s;
}

Schema Schema::one_of(std::vector<Schema> alternatives) {
    Schema s;
    s.one_of_ = std::move(alternatives);
    return s;
}

Schema Schema::string_enum(std::vector<std::string> values) {
    Schema s = string();
    s.enum_ = std::move(values);
    return s;
}

Schema& Schema::format(std::string_view format) & {
    format_ = format;
    return *this;
}

// *this is an lvalue even here, so this calls the & overload and does not recurse. The result
// refers to the same object, so a chain on a temporary must be used or moved from before the
// statement ends.
Schema&& Schema::format(std::string_view format) && { return std::move(this->format(format)); }

Schema& Schema::content_media_type(std::string_view media_type) & {
    content_media_type_ = media_type;
    return *this;
}

Schema&& Schema::content_media_type(std::string_view media_type) && {
    return std::move(content_media_type(media_type));
}

Schema& Schema::minimum(std::int64_t minimum) & {
    minimum_ = minimum;
    return *this;
}

Schema&& Schema::minimum(std::int64_t minimum) && { return std::move(this->minimum(minimum)); }

Schema& Schema::example(nlohmann::ordered_json value) & {
    examples_.push_back(std::move(value));
    return *this;
}

Schema&& Schema::example(nlohmann::ordered_json value) && {
    return std::move(example(std::move(value)));
}

Schema& Schema::property(std::string name, Schema schema, Required required) & {
    // The binary search finds the name or the place to insert it, which keeps properties_ sorted:
    // adding "b" and then "a" stores a, b.
    const auto at = std::lower_bound(properties_.begin(), properties_.end(), name,
                                     [](const auto& entry, const std::string& n) { return entry.first < n; });
    if (at != properties_.end() && at->first == name) {
        at->second = std::move(schema);
        // Dropping the old entry lets a replacement turn optional, and avoids a duplicate when it
        // stays required; its name then moves to the end of required_.
        std::erase(required_, name);
    } else {
        // `name` is copied here because it may still be moved into required_ below.
        properties_.emplace(at, name, std::move(schema));
    }
    if (required == Required::yes) required_.push_back(std::move(name));
    return *this;
}

Schema&& Schema::property(std::string name, Schema schema, Required required) && {
    return std::move(property(std::move(name), std::move(schema), required));
}

nlohmann::ordered_json Schema::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    // A reference is written alone; anything set on it by later calls is left out.
    if (!ref_.empty()) {
        j["$ref"] = ref_;
        return j;
    }
    // One type is written as a plain string, several as an array: nullable("string") gives
    // ["string", "null"].
    if (types_.size() == 1) {
        j["type"] = types_.front();
    } else if (!types_.empty()) {
        j["type"] = types_;
    } else if (!one_of_.empty()) {
        // The reference points into `j` and may dangle once another member is added, so the array
        // is filled first.
        auto& alternatives = j["oneOf"] = nlohmann::ordered_json::array();
        for (const auto& alternative : one_of_) alternatives.push_back(alternative.to_json());
    }
    if (!enum_.empty()) j["enum"] = enum_;
    if (!format_.empty()) j["format"] = format_;
    if (!content_media_type_.empty()) j["contentMediaType"] = content_media_type_;
    // This tests whether a minimum was set, not its value, so a minimum of 0 is written.
    if (minimum_) j["minimum"] = *minimum_;
    if (!required_.empty()) j["required"] = required_;
    if (!properties_.empty()) {
        auto& properties = j["properties"] = nlohmann::ordered_json::object();
        for (const auto& [name, schema] : properties_) properties[name] = schema.to_json();
    }
    if (items_) j["items"] = items_->to_json();
    if (!examples_.empty()) j["examples"] = examples_;
    return j;
}

std::string component_ref(std::string_view component_name) {
    return std::string{"#/components/schemas/"}.append(component_name);
}

}  // namespace kestrino::schema
