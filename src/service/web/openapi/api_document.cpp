#include "service/web/openapi/api_document.hpp"

#include "service/web/openapi/operations.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>

namespace kestrino::service::web::openapi {

namespace {

// The methods in the member order of a path item.
enum class Method { get, put, post, delete_, options, head, patch, trace };
constexpr std::array<const char*, 8> kMethodMembers{"get", "put", "post", "delete", "options", "head", "patch", "trace"};

// One documented route: where it stands, its tag, its builder and what it brings to components.
struct Registration {
    Method method;
    const char* path;
    const char* tag;
    Operation (*build)();
    void (*components)(NamedSchemas&);  // null when it brings none
};

// In registration order; the written document orders paths, methods and components itself.
const std::array<Registration, 24> kOperations{{
    {Method::get, "/app", "app", app_get_status_operation, app_get_status_components},
    {Method::put, "/app/theme", "app", app_set_theme_operation, app_set_theme_components},
    {Method::put, "/app/language", "app", app_set_language_operation, app_set_language_components},
    {Method::post, "/tesselo/start", "tesselo", tesselo_start_operation, nullptr},
    {Method::post, "/tesselo/stop", "tesselo", tesselo_stop_operation, nullptr},
    {Method::get, "/tesselo/status", "tesselo", tesselo_get_status_operation, tesselo_get_status_components},
    {Method::get, "/tesselo/details", "tesselo", tesselo_get_details_operation, nullptr},
    {Method::put, "/tesselo/delete-data-after-upload", "tesselo", tesselo_set_delete_data_after_upload_operation,
     tesselo_set_delete_data_after_upload_components},
    {Method::post, "/tesselo/auth/login", "tesselo", tesselo_log_in_operation, tesselo_log_in_components},
    {Method::post, "/backup/export", "backup", backup_export_operation, backup_export_components},
    {Method::post, "/backup/export/open-dir", "backup", backup_open_export_dir_operation, nullptr},
    {Method::put, "/backup/import", "backup", backup_import_operation, backup_import_components},
    {Method::post, "/backup/register-devices", "backup", backup_register_devices_operation, nullptr},
    {Method::get, "/devices", "devices", device_get_all_operation, device_get_all_components},
    {Method::patch, "/devices/{device_id}", "devices", device_configure_operation, device_configure_components},
    {Method::post, "/devices/localize/{device_id}", "devices", device_localize_operation, device_localize_components},
    {Method::put, "/devices/connected/{device_id}", "devices", device_connect_operation, message_response_components},
    {Method::delete_, "/devices/connected/{device_id}", "devices", device_disconnect_operation,
     device_disconnect_components},
    {Method::put, "/devices/favorites/{device_id}", "devices", device_add_to_favorites_operation,
     message_response_components},
    {Method::delete_, "/devices/favorites/{device_id}", "devices", device_remove_from_favorites_operation,
     message_response_components},
    {Method::get, "/images", "images", image_get_paginated_operation, image_get_paginated_components},
    {Method::delete_, "/images", "images", image_delete_all_operation, image_delete_all_components},
    {Method::get, "/models", "models", model_get_operation, nullptr},
    {Method::post, "/models/open-dir", "models", model_open_dir_operation, nullptr},
}};

struct Tag {
    const char* name;
    const char* description;
};

// The tag "backup" is carried by the backup operations but has no entry here.
constexpr std::array<Tag, 5> kTags{{
    {"app", "App state."},
    {"tesselo", "Tesselo integration."},
    {"devices", "Device management."},
    {"images", "Query images."},
    {"models", "Model management."},
}};

using PathItem = std::array<std::optional<Operation>, kMethodMembers.size()>;

nlohmann::ordered_json path_item_json(const PathItem& item) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (std::size_t m = 0; m < item.size(); ++m)
        if (item[m]) j[kMethodMembers[m]] = to_json(*item[m]);
    return j;
}

}  // namespace

nlohmann::ordered_json api_document() {
    // std::map over std::string orders its keys by byte value, as the document's maps must be.
    std::map<std::string, PathItem> paths;
    for (const auto& row : kOperations) {
        auto operation = row.build();
        operation.tags = {row.tag};
        paths[row.path][static_cast<std::size_t>(row.method)] = std::move(operation);
    }

    NamedSchemas collected;
    for (const auto& row : kOperations)
        if (row.components) row.components(collected);
    std::map<std::string, Schema> components;
    for (auto& [name, schema] : collected) components.insert_or_assign(name, std::move(schema));

    nlohmann::ordered_json doc;
    doc["openapi"] = "3.1.0";
    doc["info"] = {{"title", "kestrino"},
                   {"description", "Kestrino API."},
                   {"license", {{"name", ""}}},
                   {"version", "0.1.0"}};
    doc["servers"] = nlohmann::ordered_json::array({{{"url", "/api"}}});
    auto& paths_json = doc["paths"] = nlohmann::ordered_json::object();
    for (const auto& [path, item] : paths) paths_json[path] = path_item_json(item);
    auto& schemas_json = doc["components"]["schemas"] = nlohmann::ordered_json::object();
    for (const auto& [name, schema] : components) schemas_json[name] = schema.to_json();
    auto& tags = doc["tags"] = nlohmann::ordered_json::array();
    for (const auto& tag : kTags) tags.push_back({{"name", tag.name}, {"description", tag.description}});
    return doc;
}

}  // namespace kestrino::service::web::openapi
