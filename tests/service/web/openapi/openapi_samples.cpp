// Writes the API document with JSON written by the hub's own records (and request bodies a client
// would send), each paired with the schema that documents it and whether it must pass. The
// script beside this file checks every pair with a JSON Schema validator.
#include "service/device/sample_device.hpp"
#include "service/status/app_status.hpp"
#include "service/web/routes/api_router.hpp"

#include <iostream>
#include <string>

namespace {

using namespace kestrino::service;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// This is a JSON Pointer into the document, where a slash inside a key is written "~1": the key
// "/app" becomes "~1app" and "application/json" becomes "application~1json". It is the same text
// that reply("/app", "get") returns.
constexpr const char* kAppReply = "#/paths/~1app/get/responses/200/content/application~1json/schema";

// The name is appended as it stands, so it has to equal the key under components/schemas and must
// hold no slash or tilde, which a JSON Pointer would need escaped.
std::string component(const char* name) { return std::string{"#/components/schemas/"} + name; }
// Builds the pointer to the schema of the 200 reply, escaping slashes in the path one character at
// a time. For "/tesselo/status" and "get" it starts "#/paths/~1tesselo~1status/get/responses/200".
// A tilde is copied unescaped, so paths given here must not contain one. The method has to be in
// lower case, as it is the key in the document.
std::string reply(const char* path, const char* method) {
    std::string escaped;
    for (const char* c = path; *c; ++c) escaped += *c == '/' ? std::string{"~1"} : std::string(1, *c);
    return std::string{"#/paths/"} + escaped + "/" + method + "/responses/200/content/application~1json/schema";
}

// Runs the status through the hub's own writer and parses the text back, so that the validator
// sees which members are really written and which are left out. Text that is not JSON makes the
// parser throw, which ends the program because main catches nothing.
Json status_json(const status::AppStatus& status) {
    std::string text;
    status::app_status_to_json(status, text);
    return Json::parse(text);
}

// Flag and features are set together, so the cases cover a record with cloud data next to the
// plain sample_device().
device::Device device_with_cloud_part() {
    auto d = device::test::sample_device("B2", "9");
    d.supports_ai = true;
    d.ai_features = device::test::sample_ai_features();
    return d;
}

// Fills the snapshot with lists that have entries, so that the schemas of the list items are tried
// too and not just the lists. It is used twice in main: whole, as the full status, and member by
// member against the components.
status::StatusSnapshot busy_snapshot() {
    // One time stamp serves both the last scan and the notification. The extra 250 ms and the 2 h
    // argument keep it from being just the bare sample instant.
    const kestrino::util::LocalDateTime when{device::test::sample_instant() + 250ms, 2h};
    status::StatusSnapshot s;
    s.theme = config::Theme::Dark;
    s.language = "en";
    s.languages = {"en", "de"};
    s.version = "1.2.0";
    s.auto_scanner = {.is_active = true, .last_scan_time = when, .scan_interval_ms = 1000};
    s.nics = {discovery::NicInfo{.name = "lan1",
                                 .mac = "00:11:22:33:44:55",
                                 .addresses = {{device::Ipv4{{198, 51, 100, 7}}, device::Ipv4{{255, 255, 255, 0}}}},
                                 .gateways = {device::Ipv4{}}}};
    s.devices = status::device_records({device::test::sample_device(), device_with_cloud_part()});
    s.storage = {.total_space = 1'000'000'000'000,
                 .min_required_space = 1'000'000'000,
                 .occupied_space = 12345,
                 .is_above_safety_limit = false};
    // Status, operation and info describe one finished import together: the info holds the
    // import's own record, with one device that is still unregistered.
    s.backup.status = backup::BackupStatus::Complete;
    s.backup.operation = backup::BackupOperation::Import;
    s.backup.info = backup::BackupImportInfo{.can_register_all_devices = true,
                                             .unregistered_devices = {{"QRTX550", "60097"}}};
    s.tesselo.is_enabled = true;
    s.tesselo.connection = {.status = tesselo::TesseloConnectionStatus::Connected, .details = ""};
    s.tesselo.email = "user@example.com";
    s.notifications = {{.creation_time = when, .message = "Localizing success"}};
    s.protocol_state = {.available = false, .details = "169.254.79.72:33002"};
    return s;
}

// One stored image as the image page writes it.
Json image_item(Json data_format) {
    // The data format arrives as Json so that a caller can put either a text or a number there.
    // The metadata list is spelt Json::array because nested braces around a single object are
    // easily read as something else, while the two plain strings of the tags become an array by
    // themselves.
    return Json{{"id", 1},
                {"status", "Uploaded"},
                {"uuid", "11111111-0000-4000-b000-000000000000"},
                {"cameraArticleNumber", "QRTX550"},
                {"cameraSerialNumber", "60097"},
                {"uploaderArticleNumber", "QRTX550"},
                {"uploaderSerialNumber", "60097"},
                {"uploaderUserDefinedName", "My Computer"},
                {"targetDatasetId", "22222222-0000-4000-b000-000000000000"},
                {"tags", {"a", "b"}},
                {"width", 256},
                {"height", 256},
                {"channels", 3},
                {"dataFormat", std::move(data_format)},
                {"metadata", Json::array({{{"key", "lens"}, {"value", "8mm"}}})}};
}

}  // namespace

// Collects the cases in memory and prints them at the end together with the document, so the
// reader gets one JSON value and can resolve each schema pointer inside it. A case whose last
// argument is false is expected to be refused by the validator.
int main() {
    Json cases = Json::array();
    // The schema is passed as a pointer text and not looked up here, so a mistyped pointer shows
    // only when the cases are validated.
    const auto add = [&](std::string name, std::string schema, Json instance, bool valid) {
        cases.push_back({{"name", std::move(name)}, {"schema", std::move(schema)}, {"instance", std::move(instance)},
                         {"valid", valid}});
    };

    // The status as GET /app and the status WebSocket write it.
    add("full status of a busy hub", kAppReply, status_json(status::app_status_from_snapshot(busy_snapshot())), true);
    // The default snapshot gives the other extreme, with none of the values busy_snapshot() sets.
    add("full status at start-up", kAppReply, status_json(status::app_status_from_snapshot({})), true);
    // A change is the same type as a full status with only some members set, and it is checked
    // against the same schema. That schema therefore cannot require any member, as the empty
    // object further down confirms.
    status::AppStatus change;
    change.devices = status::DeviceDiff{.added = std::vector{device_with_cloud_part()},
                                        .removed = std::vector{device::test::sample_device()}};
    change.backup = backup::BackupServiceStatus{};
    add("change message", kAppReply, status_json(change), true);
    add("empty change message", kAppReply, Json::object(), true);
    // Theme and network adapters may be null in a status. The loop that follows shows that
    // language, languages and version may not, one member per case so that a wrong result names
    // its member.
    add("status with null theme and nics", kAppReply, Json{{"theme", nullptr}, {"nics", nullptr}}, true);
    for (const char* member : {"language", "languages", "version"})
        add(std::string{"status with null "} + member, kAppReply, Json{{member, nullptr}}, false);
    add("status with an unknown theme", kAppReply, Json{{"theme", "blue"}}, false);

    // Records against their components.
    add("device without cloud part", component("Device"), Json::parse(device::device_to_json(device::test::sample_device())),
        true);
    add("device with cloud part", component("Device"), Json::parse(device::device_to_json(device_with_cloud_part())),
        true);
    // This reply is a bare array of devices, not an object around one, hence the wrapping
    // Json::array.
    add("device list", reply("/devices", "get"),
        Json::array({Json::parse(device::device_to_json(device_with_cloud_part()))}), true);
    const auto snapshot = busy_snapshot();
    // The conversion uses parentheses because nlohmann's braces can wrap the value in an array of
    // one element.
    add("scanner status", component("AutoScannerStatus"), Json(snapshot.auto_scanner), true);
    add("network adapter", component("NicInfo"), Json(snapshot.nics.front()), true);
    add("notification", component("AppNotification"), Json(snapshot.notifications.front()), true);
    add("protocol state", component("ProtocolState"), Json(snapshot.protocol_state), true);
    add("storage status", component("StorageServiceStatus"), Json(snapshot.storage), true);
    add("backup status after an import", component("BackupServiceStatus"), Json(snapshot.backup), true);
    add("backup status at start-up", component("BackupServiceStatus"), Json(backup::BackupServiceStatus{}), true);
    add("cloud status", reply("/tesselo/status", "get"), Json(tesselo::TesseloServiceStatus{}), true);
    add("cloud status component", component("TesseloServiceStatus"), Json(snapshot.tesselo), true);
    // The other members are given, so the refusal has to come from the absent e-mail. An account
    // that is not logged in is written with an empty text instead.
    add("cloud status without e-mail", component("TesseloServiceStatus"),
        Json{{"isEnabled", false}, {"connection", {{"status", "Disconnected"}, {"details", "Disabled"}}},
             {"deleteDataAfterUpload", true}},
        false);

    // The image page, with a named and an unnamed data format.
    add("image page", reply("/images", "get"),
        Json{{"items", Json::array({image_item("BMP"), image_item(7)})}, {"total", 2}}, true);
    // A data format is a known name such as "BMP" or a number such as 7, so a text outside the
    // names is refused even though other texts pass.
    add("image page with a text data format", reply("/images", "get"),
        Json{{"items", Json::array({image_item("TIFF")})}, {"total", 1}}, false);
    // An empty page still has to state its total, because a page past the end is empty while the
    // total is not zero.
    add("image page without total", reply("/images", "get"), Json{{"items", Json::array()}}, false);

    // Request bodies and small replies.
    add("set theme", component("SetTheme"), Json{{"value", "dark"}}, true);
    // Null is refused in the request although a null theme passes in a status, so the two places
    // cannot share one nullable schema.
    add("set theme to null", component("SetTheme"), Json{{"value", nullptr}}, false);
    add("set theme capitalised", component("SetTheme"), Json{{"value", "Dark"}}, false);
    add("set language", component("SetLanguage"), Json{{"value", "de"}}, true);
    add("set language without value", component("SetLanguage"), Json::object(), false);
    add("delete after upload", component("SetDeleteDataAfterUpload"), Json{{"value", false}}, true);
    // The text "true" is not taken for a boolean.
    add("delete after upload as text", component("SetDeleteDataAfterUpload"), Json{{"value", "true"}}, false);
    add("message", component("MessageResponse"), Json{{"message", "Success"}}, true);
    add("message without text", component("MessageResponse"), Json::object(), false);
    add("export options", component("BackupExportOptions"), Json{{"deleteData", true}}, true);
    add("credentials", component("TesseloCredentials"), Json{{"email", "a@b.example"}, {"password", "pw"}}, true);
    add("configure options", component("DeviceConfigureOptions"),
        Json{{"name", "cam"}, {"networkMethod", "DHCP"}, {"ip", "198.51.100.9"}, {"defaultGateway", "198.51.100.1"},
             {"subnetMask", "255.255.255.0"}, {"username", "u"}, {"password", "p"}},
        true);
    // The user name alone is not enough, so the missing password is what fails here.
    add("localize options without password", component("DeviceLocalizeOptions"), Json{{"username", "u"}}, false);
    add("model", reply("/models", "get"), Json{{"id", "11111111-0000-4000-b000-000000000000"}, {"name", "m"}}, true);
    add("details", reply("/tesselo/details", "get"), Json{{"url", "https://www.tesselo.example"}}, true);

    // Query values.
    const std::string variant = "#/paths/~1models/get/parameters/1/schema";
    // Both pointers pick a query parameter by its position, where index 1 is the second in the
    // list. Reordering the parameters of either route makes the pointer name another schema, so
    // these texts must follow.
    const std::string mode = "#/paths/~1devices~1connected~1{device_id}/delete/parameters/1/schema";
    add("variant PRIMARY", variant, "PRIMARY", true);
    add("variant LATEST", variant, "LATEST", true);
    add("variant in lower case", variant, "primary", false);
    add("mode KEEP_DATA", mode, "KEEP_DATA", true);
    add("mode in lower case", mode, "keep_data", false);

    // Document and cases leave as one object on a single line. Nothing else may be written to
    // standard output, or the result no longer parses as one JSON value.
    std::cout << Json{{"document", kestrino::service::web::routes::api_document()}, {"cases", std::move(cases)}}.dump()
              << '\n';
    return 0;
}
