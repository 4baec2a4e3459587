/*
 * Builds the OpenAPI document in two passes over the registered operations: one files them by path
 * and method, the other lets them append their component schemas. Both results go through sorted
 * maps, so the order of registration decides only which of two duplicates stays. The tag list is
 * written in the order given.
 */
#include "service/web/openapi/api_document.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>

namespace kestrino::service::web::openapi {

namespace {

// Indexed by the value of Method, so both must keep the same order and length: Method::delete_ is
// 3 and gives "delete".
constexpr std::array<const char*, 8> kMethodMembers{"get", "put", "post", "delete", "options", "head", "patch", "trace"};

using PathItem = std::array<std::optional<Operation>, kMethodMembers.size()>;

nlohmann::ordered_json path_item_json(const PathItem& item) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (std::size_t m = 0; m < item.size(); ++m)
        if (item[m]) j[kMethodMembers[m]] = to_json(*item[m]);
    return j;
}

}  // namespace

nlohmann::ordered_json api_document(const std::vector<PathOperation>& operations, const std::vector<Tag>& tags) {
    // std::map over std::string orders its keys by byte value, as the document's maps must be.
    std::map<std::string, PathItem> paths;
    // A second row with the same path and method replaces the first without notice.
    for (const auto& row : operations) paths[row.path][static_cast<std::size_t>(row.method)] = row.operation;

    NamedSchemas collected;
    for (const auto& row : operations)
        if (row.components) row.components(collected);
    std::map<std::string, Schema> components;
    // The same name may have been appended several times; the last schema wins.
    for (auto& [name, schema] : collected) components.insert_or_assign(name, std::move(schema));

    nlohmann::ordered_json doc;
    doc["openapi"] = "3.1.0";
    doc["info"] = {{"title", "kestrino"},
                   {"description", "Kestrino API."},
                   {"license", {{"name", ""}}},
                   {"version", "0.1.0"}};
    doc["servers"] = nlohmann::ordered_json::array({{{"url", "/api"}}});
    // ordered_json keeps its members in a vector, so adding one to doc may move the others. Each
    // reference taken here is used up before the next member is added.
    auto& paths_json = doc["paths"] = nlohmann::ordered_json::object();
    for (const auto& [path, item] : paths) paths_json[path] = path_item_json(item);
    auto& schemas_json = doc["components"]["schemas"] = nlohmann::ordered_json::object();
    for (const auto& [name, schema] : components) schemas_json[name] = schema.to_json();
    auto& tags_json = doc["tags"] = nlohmann::ordered_json::array();
    for (const auto& tag : tags) tags_json.push_back({{"name", tag.name}, {"description", tag.description}});
    return doc;
}

}  // namespace kestrino::service::web::openapi
