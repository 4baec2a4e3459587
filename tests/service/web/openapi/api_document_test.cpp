/*
 * Pins the OpenAPI document that api_document() builds, down to the order of its members, and
 * holds it against the routes that api_router registers. Fixture tests read a document built for
 * each of them; small helpers boil its operations down to short strings, which are compared with a
 * table of expected rows. Further tests compare chosen parts as dumped text, check that references
 * and components match, and look at the schemas of the app status. Since the JSON type keeps
 * insertion order, a member that moves can fail a test even if its value is unchanged.
 */
#include "service/web/routes/api_router.hpp"

#include "service/web/openapi/app_status_schema.hpp"
#include "support/json_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace kestrino::service::web::openapi {
namespace {

using Json = nlohmann::ordered_json;
using routes::api_document;
using kestrino::test::keys_of;

// Every "$ref" anywhere below `node`, as the component name it points at.
void collect_refs(const Json& node, std::set<std::string>& names) {
    // Walks objects and arrays to any depth; a scalar matches neither branch and ends the
    // recursion.
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            if (key == "$ref") {
                const std::string ref = value.get<std::string>();
                const std::string prefix = "#/components/schemas/";
                // A search for the prefix that may start only at position 0 gives 0 just when the
                // reference begins with it. The expectation does not stop the walk, so the cut on
                // the next line is made in either case.
                EXPECT_EQ(ref.rfind(prefix, 0), 0u) << ref;
                names.insert(ref.substr(prefix.size()));
            } else {
                collect_refs(value, names);
            }
        }
    } else if (node.is_array()) {
        // Arrays have to be walked too, because the alternatives of a "oneOf" hold references.
        for (const auto& value : node) collect_refs(value, names);
    }
}

// True when the keys of `object` appear in the order of `canonical` (a subsequence of it).
bool in_order(const Json& object, const std::vector<std::string>& canonical) {
    // The search position only moves forward. With canonical a, b, c the keys a, c pass, while c,
    // a fail: after c is found nothing is left in which to find a.
    auto at = canonical.begin();
    for (const auto& key : keys_of(object)) {
        at = std::find(at, canonical.end(), key);
        // Reached by a key out of order and by one that canonical does not list, so the check also
        // refuses unknown members.
        if (at == canonical.end()) return false;
        ++at;
    }
    return true;
}

// GoogleTest makes a new fixture object for each test, so each test starts from a document of its
// own.
class ApiDocument : public testing::Test {
protected:
    // Initialized with "=" because nlohmann's JSON type can take a value in braces as an array of
    // one element.
    const Json doc_ = api_document();
    const Json& paths() const { return doc_.at("paths"); }
    // The reference points into doc_ and lives as long as the fixture. A missing path or method
    // makes at() throw, which fails the test.
    const Json& op(const std::string& path, const std::string& method) const { return paths().at(path).at(method); }
};

TEST_F(ApiDocument, TopLevelInfoServersAndTags) {
    // Compared as a vector, so the order of the top-level members counts, not just their presence.
    EXPECT_EQ(keys_of(doc_), (std::vector<std::string>{"openapi", "info", "servers", "paths", "components", "tags"}));
    EXPECT_EQ(doc_.at("openapi"), "3.1.0");
    // The dumped text pins member order and the empty license name together with the values.
    EXPECT_EQ(doc_.at("info").dump(),
              R"({"title":"kestrino","description":"Kestrino API.","license":{"name":""},"version":"0.1.0"})");
    EXPECT_EQ(doc_.at("servers").dump(), R"([{"url":"/api"}])");
    EXPECT_EQ(keys_of(doc_.at("components")), std::vector<std::string>{"schemas"});
    EXPECT_EQ(doc_.at("tags").dump(),
              R"([{"name":"app","description":"App state."},{"name":"tesselo","description":"Tesselo integration."},)"
              R"({"name":"devices","description":"Device management."},{"name":"images","description":"Query images."},)"
              R"({"name":"models","description":"Model management."}])");
}

TEST_F(ApiDocument, TwoBuildsAreByteIdentical) {
    // One document comes from the fixture and one is built here, so anything that one build leaves
    // behind for the next, or an order that varies, shows as a difference. The indented form is
    // compared as well.
    EXPECT_EQ(api_document().dump(), doc_.dump());
    EXPECT_EQ(api_document().dump(2), api_document().dump(2));
}

TEST_F(ApiDocument, PathsInByteOrderWithTheirMethodsInMemberOrder) {
    // Paths sorted by byte value ("{" after the letters); methods as a path item orders them,
    // whatever the order of registration (the deletes are registered after the puts and get).
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected{
        {"/app", {"get"}},
        {"/app/language", {"put"}},
        {"/app/theme", {"put"}},
        {"/backup/export", {"post"}},
        {"/backup/export/open-dir", {"post"}},
        {"/backup/import", {"put"}},
        {"/backup/register-devices", {"post"}},
        {"/devices", {"get"}},
        {"/devices/connected/{device_id}", {"put", "delete"}},
        {"/devices/favorites/{device_id}", {"put", "delete"}},
        {"/devices/localize/{device_id}", {"post"}},
        {"/devices/{device_id}", {"patch"}},
        {"/images", {"get", "delete"}},
        {"/models", {"get"}},
        {"/models/open-dir", {"post"}},
        {"/tesselo/auth/login", {"post"}},
        {"/tesselo/delete-data-after-upload", {"put"}},
        {"/tesselo/details", {"get"}},
        {"/tesselo/start", {"post"}},
        {"/tesselo/status", {"get"}},
        {"/tesselo/stop", {"post"}},
    };
    // A vector of pairs keeps the order in which the document lists paths and methods; a map would
    // sort them and hide a wrong order.
    std::vector<std::pair<std::string, std::vector<std::string>>> actual;
    for (const auto& [path, item] : paths().items()) actual.emplace_back(path, keys_of(item));
    EXPECT_EQ(actual, expected);
    // The status WebSocket is served but not documented.
    EXPECT_FALSE(paths().contains("/app/ws"));
}

// The path of a pattern with every "{name}" segment given a value.
std::string with_values(std::string pattern) {
    // Replaces from "{" through "}", both included. In "/devices/{device_id}" the braces are at 9
    // and 19, so 11 characters give way and "/devices/A1_7" is left. The value holds no brace, so
    // each round leaves one placeholder fewer and the loop ends. Each "{" in the pattern needs its
    // "}".
    for (auto open = pattern.find('{'); open != std::string::npos; open = pattern.find('{'))
        pattern.replace(open, pattern.find('}', open) - open + 1, "A1_7");
    return pattern;
}

// `text` with each letter turned by `to` (std::tolower or std::toupper).
std::string cased(std::string_view text, int (*to)(int)) {
    std::string out{text};
    // The parameter is an unsigned char because std::tolower and std::toupper are undefined for
    // negative values other than EOF, which a plain char can hold.
    std::ranges::transform(out, out.begin(), [to](unsigned char c) { return static_cast<char>(to(c)); });
    return out;
}

// Router and document are built from one list of declarations: what each shows of it must agree,
// by method and path, so that a route served without its operation, an operation without its
// route, or one registered twice fails here.
TEST(ApiRoutes, EveryRouteIsDocumentedAndEveryOperationServed) {
    Router router;
    // The routes are registered and matched here but no handler is called, so an empty state and a
    // null last argument are enough.
    routes::api_router(router, ApiState{}, StatusWsTimings{}, nullptr);
    std::vector<std::string> served;
    for (const auto& route : router.routes()) {
        // An assertion, because the cut below relies on it: substr(4) drops "/api" and keeps the
        // slash, so "/api/app" served by GET becomes "get /app". The document gives "/api" as its
        // server URL and lists its paths without it.
        ASSERT_TRUE(route.pattern.starts_with("/api/")) << route.pattern;
        served.push_back(cased(http::to_string(route.method), std::tolower) + " " + route.pattern.substr(4));
    }
    std::vector<std::string> documented;
    const auto doc = api_document();
    for (const auto& [path, item] : doc.at("paths").items()) {
        for (const auto& [method, operation] : item.items()) {
            // Already in the form used for the served routes, since the document's method keys are
            // in lower case. The match below needs upper case, as string_to_verb tells "GET" from
            // "get", and a real value in place of each placeholder.
            documented.push_back(method + " " + path);
            // A request of the operation's method to a path of its form reaches a route.
            const auto match =
                router.match(http::string_to_verb(cased(method, std::toupper)), "/api" + with_values(path));
            EXPECT_NE(match.route, nullptr) << method << " " << path;
        }
    }
    // Routes come in order of registration and operations in order of path, so both are sorted
    // before they are compared. Duplicates stay in the vectors: a route registered twice leaves
    // served one entry longer.
    std::ranges::sort(served);
    std::ranges::sort(documented);
    EXPECT_EQ(served, documented);
    // The status WebSocket is served and left out of the document.
    ASSERT_EQ(router.upgrades().size(), 1u);
    EXPECT_EQ(router.upgrades()[0].pattern, "/api/app/ws");
}

// What one operation is expected to show. The rows of the table are filled by position, so a
// change in the order of these members has to be made in each row as well.
struct OperationRow {
    const char* method;
    const char* path;
    const char* operation_id;
    const char* tag;
    const char* summary;
    std::vector<std::string> parameters;  // names, in order
    const char* body;                     // "media type -> $ref or inline", or "" for none
    // Empty for an operation whose "responses" object has no entries.
    std::vector<std::string> responses;   // "status: description -> media type schema"
};

// What a schema member shows: the component it refers to, or "inline <type>".
std::string schema_shape(const Json& schema) {
    // 21 is the length of "#/components/schemas/", so "#/components/schemas/SetTheme" gives
    // "SetTheme".
    if (schema.contains("$ref")) return schema.at("$ref").get<std::string>().substr(21);
    // Works for a schema whose "type" is a single string. A list such as ["array","null"] makes
    // get throw, so this suits the outermost schema of a body and not just any nested one.
    return "inline " + schema.at("type").get<std::string>();
}

std::string describe_body(const Json& operation) {
    // The empty string is what a row holds in its body member when the operation takes none.
    if (!operation.contains("requestBody")) return "";
    const auto& body = operation.at("requestBody");
    // Also fixes the order, with "content" before "required".
    EXPECT_EQ(keys_of(body), (std::vector<std::string>{"content", "required"}));
    EXPECT_EQ(body.at("required"), true);
    // Just the first media type is described below, so a second one would go unnoticed without
    // this check.
    EXPECT_EQ(body.at("content").size(), 1u);
    const auto media = body.at("content").begin();
    EXPECT_EQ(keys_of(media.value()), std::vector<std::string>{"schema"});
    return media.key() + " -> " + schema_shape(media.value().at("schema"));
}

std::vector<std::string> describe_responses(const Json& operation) {
    std::vector<std::string> out;
    for (const auto& [status, response] : operation.at("responses").items()) {
        // An empty description still leaves the blank after the colon. A bare reply therefore
        // reads "200: ", and one with content "200:  -> application/json MessageResponse" with two
        // blanks before the arrow; the rows of the table must keep both.
        std::string line = status + ": " + response.at("description").get<std::string>();
        // A response without a body has no "content" member, and its line ends with the
        // description.
        if (response.contains("content")) {
            EXPECT_EQ(response.at("content").size(), 1u);
            const auto media = response.at("content").begin();
            line += " -> " + media.key() + " " + schema_shape(media.value().at("schema"));
        }
        out.push_back(line);
    }
    return out;
}

// One row for each documented operation. Rows are looked up by path and method, so their order is
// free, but their number must equal that of the document: a new operation needs a row here and its
// method in the list of paths above.
const std::vector<OperationRow> kOperations = {
    {"get", "/app", "app_get_status", "app", "Returns the current app status.", {}, "",
     {"200:  -> application/json inline object"}},
    {"put", "/app/theme", "app_set_theme", "app", "Set app theme.", {}, "application/json -> SetTheme",
     {"200:  -> application/json MessageResponse"}},
    {"put", "/app/language", "app_set_language", "app", "Set app language.", {}, "application/json -> SetLanguage",
     {"200:  -> application/json MessageResponse"}},
    {"post", "/tesselo/start", "tesselo_start", "tesselo", "Starts the Tesselo service.", {}, "", {"200: "}},
    {"post", "/tesselo/stop", "tesselo_stop", "tesselo", "Stops the Tesselo service.", {}, "", {"200: "}},
    {"get", "/tesselo/status", "tesselo_get_status", "tesselo", "Returns the current Tesselo service status.", {}, "",
     {"200:  -> application/json inline object"}},
    {"get", "/tesselo/details", "tesselo_get_details", "tesselo", "Returns Tesselo service details.", {}, "",
     {"200:  -> application/json inline object"}},
    {"put", "/tesselo/delete-data-after-upload", "tesselo_set_delete_data_after_upload", "tesselo",
     "Sets the option to keep or delete data after images are uploaded.", {},
     "application/json -> SetDeleteDataAfterUpload", {"200:  -> application/json MessageResponse"}},
    {"post", "/tesselo/auth/login", "tesselo_log_in", "tesselo", "Log in to Tesselo.", {},
     "application/json -> TesseloCredentials", {"200: "}},
    {"post", "/backup/export", "backup_export", "backup", "Start backup export.", {},
     "application/json -> BackupExportOptions", {"200:  -> application/json MessageResponse"}},
    {"post", "/backup/export/open-dir", "backup_open_export_dir", "backup", "Open backup export directory.", {}, "", {}},
    {"put", "/backup/import", "backup_import", "backup", "Start backup import.", {},
     "multipart/form-data -> MultipartFile", {"200:  -> application/json MessageResponse"}},
    {"post", "/backup/register-devices", "backup_register_devices", "backup", "Register devices from the import archive.",
     {}, "", {"200: All devices were registered successfully.", "500: An unknown error occurred."}},
    {"get", "/devices", "device_get_all", "devices", "Returns all discovered devices.", {}, "",
     {"200:  -> application/json inline array"}},
    {"patch", "/devices/{device_id}", "device_configure", "devices", "Updates the properties of a device.",
     {"device_id"}, "application/json -> DeviceConfigureOptions", {"200:  -> application/json MessageResponse"}},
    {"post", "/devices/localize/{device_id}", "device_localize", "devices", "Localizes the device.", {"device_id"},
     "application/json -> DeviceLocalizeOptions", {"200:  -> application/json MessageResponse"}},
    {"put", "/devices/connected/{device_id}", "device_connect", "devices", "Connects to a device device.",
     {"device_id"}, "", {"200:  -> application/json MessageResponse"}},
    {"delete", "/devices/connected/{device_id}", "device_disconnect", "devices", "Disconnects from a device.",
     {"device_id", "mode"}, "",
     {"200: Data collection stopped successfully. -> application/json MessageResponse",
      "409: Device has unsent messages. -> application/json MessageResponse"}},
    {"put", "/devices/favorites/{device_id}", "device_add_to_favorites", "devices",
     "Adds the device to the list of favorites.", {"device_id"}, "", {"200:  -> application/json MessageResponse"}},
    {"delete", "/devices/favorites/{device_id}", "device_remove_from_favorites", "devices",
     "Removes the device from the list of favorites.", {"device_id"}, "",
     {"200:  -> application/json MessageResponse"}},
    {"get", "/images", "image_get_paginated", "images", "Returns all images that match the query.",
     {"offset", "limit"}, "", {"200:  -> application/json inline object"}},
    {"delete", "/images", "image_delete_all", "images", "Deletes all images.", {}, "",
     {"200:  -> application/json MessageResponse"}},
    {"get", "/models", "model_get", "models", "Starts a model file download.", {"datasetId", "variant"}, "",
     {"200:  -> application/json inline object"}},
    {"post", "/models/open-dir", "model_open_dir", "models", "Opens the models directory.", {}, "", {"200: "}},
};

TEST_F(ApiDocument, EveryOperationAsListed) {
    std::size_t operations = 0;
    for (const auto& [path, item] : paths().items()) operations += item.size();
    // The loop below goes over the rows and would not see an operation that has none; the count
    // does. Each key of a path item is counted as a method: 21 paths, three of them with two
    // methods, make 24.
    EXPECT_EQ(operations, kOperations.size());
    // regex_match has to cover the whole text, so "app_get_status" passes, while capitals, digits,
    // a double underscore or one at either end fail.
    const std::regex snake_case{"[a-z]+(_[a-z]+)*"};
    for (const auto& row : kOperations) {
        // Adds method and path to each failure in this round, since the expectations below do not
        // name the row.
        SCOPED_TRACE(std::string{row.method} + " " + row.path);
        // Ends the whole test at the first row the document lacks, before op would throw on it.
        ASSERT_TRUE(paths().contains(row.path) && paths().at(row.path).contains(row.method));
        const auto& operation = op(row.path, row.method);
        // Optional members may be absent but not out of place, so one list serves the operations
        // with a body or parameters and those without.
        EXPECT_TRUE(in_order(operation, {"tags", "summary", "description", "operationId", "parameters", "requestBody",
                                         "responses"}));
        EXPECT_FALSE(operation.contains("description"));
        EXPECT_EQ(operation.at("tags"), Json::array({row.tag}));
        EXPECT_EQ(operation.at("summary"), row.summary);
        EXPECT_EQ(operation.at("operationId"), row.operation_id);
        EXPECT_TRUE(std::regex_match(operation.at("operationId").get<std::string>(), snake_case));
        std::vector<std::string> parameters;
        // The default empty array lets an operation without parameters pass through the loop with
        // no rounds.
        for (const auto& parameter : operation.value("parameters", Json::array())) {
            EXPECT_TRUE(in_order(parameter, {"name", "in", "description", "required", "schema"}));
            // Holds for query parameters as well as for those in the path.
            EXPECT_EQ(parameter.at("required"), true);
            parameters.push_back(parameter.at("name"));
        }
        // The order counts: disconnecting a device lists "device_id" before "mode".
        EXPECT_EQ(parameters, row.parameters);
        // An operation without parameters has no "parameters" member at all.
        EXPECT_EQ(operation.contains("parameters"), !row.parameters.empty());
        // Both sides are short strings such as "application/json -> SetTheme", so a failure shows
        // the media type and the schema at once.
        EXPECT_EQ(describe_body(operation), row.body);
        EXPECT_EQ(describe_responses(operation), row.responses);
    }
}

// The table of operations holds just the names of parameters. Here their place, description and
// schema are pinned as text for three operations, with bounds and enum values among them.
TEST_F(ApiDocument, ParametersOfTheListAndDeviceRoutes) {
    // Neither parameter has a "description" member: where there is no text the member is left out,
    // not written as an empty string.
    EXPECT_EQ(op("/images", "get").at("parameters").dump(),
              R"([{"name":"offset","in":"query","required":true,"schema":{"type":"integer","format":"int64","minimum":0}},)"
              R"({"name":"limit","in":"query","required":true,"schema":{"type":"integer","format":"int64","minimum":0}}])");
    EXPECT_EQ(op("/models", "get").at("parameters").dump(),
              R"([{"name":"datasetId","in":"query","description":"The dataset UUID of the model.","required":true,)"
              R"("schema":{"type":"string"}},{"name":"variant","in":"query","description":"Which model to download.",)"
              R"("required":true,"schema":{"type":"string","enum":["PRIMARY","LATEST"]}}])");
    // A path parameter and a query parameter in one list, told apart by "in".
    EXPECT_EQ(op("/devices/connected/{device_id}", "delete").at("parameters").dump(),
              R"([{"name":"device_id","in":"path","description":"ID of the device","required":true,)"
              R"("schema":{"type":"string"}},{"name":"mode","in":"query","required":true,)"
              R"("schema":{"type":"string","enum":["FAIL_ON_UNSENT_DATA","KEEP_DATA","DELETE_DATA"]}}])");
}

TEST_F(ApiDocument, BareOperationsKeepTheirResponsesMember) {
    // The reply has no content, yet its "description" is written out even though it is empty.
    // Parameters and request body, by contrast, leave no member behind.
    EXPECT_EQ(op("/models/open-dir", "post").dump(),
              R"({"tags":["models"],"summary":"Opens the models directory.","operationId":"model_open_dir",)"
              R"("responses":{"200":{"description":""}}})");
    // With no reply declared, "responses" stays as an empty object.
    EXPECT_EQ(op("/backup/export/open-dir", "post").dump(),
              R"({"tags":["backup"],"summary":"Open backup export directory.","operationId":"backup_open_export_dir",)"
              R"("responses":{}})");
}

TEST_F(ApiDocument, InlineReplySchemas) {
    // Returns a copy of the schema of the 200 reply, so the results below do not depend on
    // references into the document. An operation without a JSON reply makes at() throw.
    const auto json_schema = [&](const char* path, const char* method) {
        return op(path, method).at("responses").at("200").at("content").at("application/json").at("schema");
    };
    const auto image_page = json_schema("/images", "get");
    EXPECT_EQ(keys_of(image_page), (std::vector<std::string>{"type", "required", "properties"}));
    EXPECT_EQ(image_page.at("required").dump(), R"(["items","total"])");
    EXPECT_EQ(keys_of(image_page.at("properties")), (std::vector<std::string>{"items", "total"}));
    // The first "items" is the page's own property; the second is the schema keyword for the
    // elements of that array. The element is written out in place, and its status is a reference.
    EXPECT_EQ(image_page.at("properties").at("items").at("items").at("properties").at("status").dump(),
              R"({"$ref":"#/components/schemas/ImageDataStatus"})");
    EXPECT_EQ(json_schema("/models", "get").dump(),
              R"({"type":"object","required":["id","name"],"properties":{"id":{"type":"string",)"
              R"("examples":["11111111-0000-4000-b000-000000000000"]},"name":{"type":"string"}}})");
    // The device list holds whole Device schemas that refer to AiFeatures.
    const auto devices = json_schema("/devices", "get");
    EXPECT_EQ(keys_of(devices), (std::vector<std::string>{"type", "items"}));
    // The reference is the second alternative of the "oneOf", hence index 1.
    EXPECT_EQ(devices.at("items").at("properties").at("aiFeatures").at("oneOf").at(1).dump(),
              R"({"$ref":"#/components/schemas/AiFeatures"})");
    EXPECT_EQ(json_schema("/tesselo/status", "get").at("properties").at("connection").dump(),
              R"({"$ref":"#/components/schemas/TesseloConnection"})");
    // The reply must equal the schema built directly by app_status_schema(), so the document
    // cannot drift from it.
    EXPECT_EQ(json_schema("/app", "get"), app_status_schema().to_json());
}

TEST_F(ApiDocument, ComponentsAreExactlyTheReferencedSchemas) {
    const auto& schemas = doc_.at("components").at("schemas");
    // The names are in alphabetical order and each appears once, though the status schemas bring
    // some of them several times.
    EXPECT_EQ(keys_of(schemas),
              (std::vector<std::string>{
                  "AiFeatures", "AppNotification", "AutoScannerStatus", "BackupExportOptions", "BackupInfo",
                  "BackupOperation", "BackupServiceStatus", "BackupStatus", "Device", "DeviceConfigureOptions",
                  "DeviceDiff", "DeviceLocalizeOptions", "DeviceTesseloStatus", "ImageDataStatus", "MessageResponse",
                  "MultipartFile", "NicAddress", "NicInfo", "OwnedDeviceKey", "ProtocolState",
                  "SetDeleteDataAfterUpload", "SetLanguage", "SetTheme", "StorageServiceStatus", "TesseloConnection",
                  "TesseloCredentials", "TesseloServiceStatus", "Theme"}));
    // Every reference resolves, and every component is referred to: nothing dangles, nothing is
    // left over. The inline records are never components.
    std::set<std::string> referenced;
    // Starts at the root and so goes through the components too: a schema that is used just by
    // another component counts as referenced.
    collect_refs(doc_, referenced);
    const auto names = keys_of(schemas);
    // One comparison for both directions: a reference without a component is an extra name on the
    // left, an unused component an extra name on the right.
    EXPECT_EQ(referenced, std::set<std::string>(names.begin(), names.end()));
    for (const char* inline_only : {"AppStatus", "ImageData", "ImagePage", "Model", "TesseloDetails"})
        EXPECT_FALSE(schemas.contains(inline_only)) << inline_only;
}

// Looks at the list as app_status_schemas fills it, where a name may still come more than once.
TEST(AppStatusSchema, ComponentsInTheOrderTheStatusBringsThem) {
    NamedSchemas schemas;
    app_status_schemas(schemas);
    std::vector<std::string> names;
    for (const auto& entry : schemas) names.push_back(entry.name);
    // Device stands here four times because the device diff refers to it from "added", "list",
    // "removed" and "updated"; the pair AiFeatures and DeviceTesseloStatus then follows four times
    // as well. The names are in order of depth at the start: the nine that the status itself leads
    // to come before NicAddress and Device.
    EXPECT_EQ(names, (std::vector<std::string>{
                         "Theme", "AutoScannerStatus", "NicInfo", "DeviceDiff", "StorageServiceStatus",
                         "BackupServiceStatus", "TesseloServiceStatus", "AppNotification", "ProtocolState", "NicAddress",
                         "Device", "Device", "Device", "Device", "AiFeatures", "DeviceTesseloStatus", "AiFeatures",
                         "DeviceTesseloStatus", "AiFeatures", "DeviceTesseloStatus", "AiFeatures",
                         "DeviceTesseloStatus", "BackupStatus", "BackupOperation", "BackupInfo", "OwnedDeviceKey",
                         "TesseloConnection"}));
    // Entries of one name are equal, so keeping one per name loses nothing.
    for (const auto& a : schemas) {
        // Each entry is compared with each other one of its name, not just with its neighbor,
        // since repeats such as AiFeatures lie apart in the list.
        for (const auto& b : schemas) {
            if (a.name == b.name) {
                EXPECT_EQ(a.schema, b.schema) << a.name;
            }
        }
    }
}

TEST(AppStatusSchema, NullableMembersAndExamples) {
    // Taken by value: to_json() is called on a temporary and its result is one too, so a reference
    // to the member would dangle after this line.
    const auto properties = app_status_schema().to_json().at("properties");
    EXPECT_EQ(keys_of(properties),
              (std::vector<std::string>{"autoScanner", "backup", "devices", "language", "languages", "nics",
                                        "notifications", "protocolState", "storage", "tesselo", "theme", "version"}));
    // Without "required", a status that leaves members out still fits the schema.
    EXPECT_FALSE(app_status_schema().to_json().contains("required"));
    // A nullable reference is a "oneOf" of null and the component. A nullable array, as in the
    // next check, names both types in its "type" instead.
    EXPECT_EQ(properties.at("theme").dump(), R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/Theme"}]})");
    EXPECT_EQ(properties.at("nics").dump(),
              R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/NicInfo"}})");
    // Not nullable, so "type" is a single string. "examples" is a list of sample values and each
    // sample is itself an array, hence the double brackets around "en".
    EXPECT_EQ(properties.at("languages").dump(), R"({"type":"array","items":{"type":"string"},"examples":[["en"]]})");
    // Four nullable arrays of one element type; the component is referred to and not written out
    // in place.
    EXPECT_EQ(device_diff_schema().to_json().dump(),
              R"({"type":"object","properties":{)"
              R"("added":{"type":["array","null"],"items":{"$ref":"#/components/schemas/Device"}},)"
              R"("list":{"type":["array","null"],"items":{"$ref":"#/components/schemas/Device"}},)"
              R"("removed":{"type":["array","null"],"items":{"$ref":"#/components/schemas/Device"}},)"
              R"("updated":{"type":["array","null"],"items":{"$ref":"#/components/schemas/Device"}}}})");
}

}  // namespace
}  // namespace kestrino::service::web::openapi
