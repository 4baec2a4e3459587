#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrino::schema {

enum class Required { no, yes };

// One schema object of the API document, in the vocabulary of OpenAPI 3.1 (JSON Schema 2020-12).
// Its written form has a fixed member order whatever the order of the calls that built it:
// "type" (or "oneOf", or "$ref"), "enum", "format", "contentMediaType", "minimum", "required",
// "properties", "items", "examples". Properties are written in ascending byte order of their
// names; "required" and "enum" keep the order of the calls.
class Schema {
public:
    // A schema of one type: "object", "string", "boolean", "array", "null", ...
    static Schema of_type(std::string_view type);
    static Schema object() { return of_type("object"); }
    static Schema string() { return of_type("string"); }
    static Schema boolean() { return of_type("boolean"); }
    static Schema null() { return of_type("null"); }
    // A value of the type that may also be null: "type": [type, "null"].
    static Schema nullable(std::string_view type);
    static Schema array(Schema items);
    // A list that may also be null: "type": ["array", "null"] with the items.
    static Schema nullable_array(Schema items);
    // A reference to a component schema; it has no other member.
    static Schema ref(std::string_view component_name);
    static Schema one_of(std::vector<Schema> alternatives);

    static Schema integer() { return of_type("integer"); }
    // A string schema that admits only the given texts, in this order.
    static Schema string_enum(std::vector<std::string> values);

    Schema&& format(std::string_view format) &&;
    Schema& format(std::string_view format) &;
    Schema&& content_media_type(std::string_view media_type) &&;
    Schema& content_media_type(std::string_view media_type) &;
    Schema&& minimum(std::int64_t minimum) &&;
    Schema& minimum(std::int64_t minimum) &;

    // Adds one example value (written in "examples", in the order added).
    Schema&& example(nlohmann::ordered_json value) &&;
    Schema& example(nlohmann::ordered_json value) &;

    // Adds a property, or replaces the one of that name; a required one joins "required".
    Schema&& property(std::string name, Schema schema, Required required) &&;
    Schema& property(std::string name, Schema schema, Required required) &;

    nlohmann::ordered_json to_json() const;

    friend bool operator==(const Schema& a, const Schema& b) { return a.to_json() == b.to_json(); }

private:
    std::vector<std::string> types_;
    std::string ref_;
    std::vector<std::string> enum_;
    std::string format_;
    std::string content_media_type_;
    std::optional<std::int64_t> minimum_;
    std::vector<Schema> one_of_;
    std::vector<std::string> required_;
    std::vector<std::pair<std::string, Schema>> properties_;  // sorted by name
    std::shared_ptr<const Schema> items_;
    std::vector<nlohmann::ordered_json> examples_;
};

// "#/components/schemas/" followed by the name.
std::string component_ref(std::string_view component_name);

// One entry of the document's component list.
struct NamedSchema {
    std::string name;
    Schema schema;
};
using NamedSchemas = std::vector<NamedSchema>;

inline void to_json(nlohmann::ordered_json& j, const Schema& schema) { j = schema.to_json(); }

}  // namespace kestrino::schema
