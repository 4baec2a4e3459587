/*
 * Turns the raw text of a request body or query string into a typed record. Each record has a
 * constant table that pairs a wire key with a small function writing one member, and each parse
 * function passes its text and table to the generic decoder. JSON fields pull from a shared reader
 * and report success as a bool, while query fields get decoded text and return a Result that
 * carries the error. The tables are built during static initialisation, so no parse function may
 * run from another file's static initialiser.
 */
#include "service/web/decode/request_types.hpp"

#include <array>

namespace kestrino::service::web {

namespace {

using decode::JsonReader;


// An enumeration field read by its literal: the value `offset` below the literal's index.
template <class E, std::size_t N>
bool read_enum_value(JsonReader& in, const std::array<std::string_view, N>& literals, E& out, int offset = 0) {
    std::size_t index = 0;
    // An unknown literal returns before the assignment, so `out` keeps its earlier value.
    if (!decode::read_enum(in, literals, index)) return false;
    // The index becomes a signed int before the subtraction, because an unsigned 0 - 1 would wrap.
    // With offset 1, index 0 gives -1 and index 2 gives 1.
    out = static_cast<E>(static_cast<int>(index) - offset);
    return true;
}

const decode::JsonStruct<SetTheme> kSetTheme{
    "SetTheme",
    {{"value", [](JsonReader& in, SetTheme& r) { return read_enum_value(in, config::kThemeNames, r.value); }}}};

// The text is stored as read: this table checks it against no list of languages.
const decode::JsonStruct<SetLanguage> kSetLanguage{
    "SetLanguage", {{"value", [](JsonReader& in, SetLanguage& r) { return decode::read_string(in, r.value); }}}};

const decode::JsonStruct<SetDeleteDataAfterUpload> kSetDeleteDataAfterUpload{
    "SetDeleteDataAfterUpload",
    {{"value", [](JsonReader& in, SetDeleteDataAfterUpload& r) { return decode::read_bool(in, r.value); }}}};

const decode::JsonStruct<TesseloCredentials> kTesseloCredentials{
    "TesseloCredentials",
    {{"email", [](JsonReader& in, TesseloCredentials& r) { return decode::read_string(in, r.email); }},
     {"password", [](JsonReader& in, TesseloCredentials& r) { return decode::read_string(in, r.password); }}}};

// Keys are the spelling used by clients and need not match the member: "deleteData" fills
// `delete_data`.
const decode::JsonStruct<BackupExportOptions> kBackupExportOptions{
    "BackupExportOptions",
    {{"deleteData", [](JsonReader& in, BackupExportOptions& r) { return decode::read_bool(in, r.delete_data); }}}};

using Configure = discovery::DeviceConfigureOptions;
// Reordering the network method names changes what a request selects, since only a literal's
// position, less one, decides the value.
const decode::JsonStruct<Configure> kDeviceConfigureOptions{
    "DeviceConfigureOptions",
    {{"name", [](JsonReader& in, Configure& r) { return decode::read_string(in, r.name); }},
     {"networkMethod",
      [](JsonReader& in, Configure& r) {
          // The names lie at their values plus one.
          return read_enum_value(in, device::kNetworkMethodNames, r.network_method, 1);
      }},
     {"ip", [](JsonReader& in, Configure& r) { return decode::read_ipv4(in, r.ip); }},
     {"defaultGateway", [](JsonReader& in, Configure& r) { return decode::read_ipv4(in, r.default_gateway); }},
     {"subnetMask", [](JsonReader& in, Configure& r) { return decode::read_ipv4(in, r.subnet_mask); }},
     {"username", [](JsonReader& in, Configure& r) { return decode::read_string(in, r.username); }},
     {"password", [](JsonReader& in, Configure& r) { return decode::read_string(in, r.password); }}}};

using Localize = discovery::DeviceLocalizeOptions;
const decode::JsonStruct<Localize> kDeviceLocalizeOptions{
    "DeviceLocalizeOptions",
    {{"username", [](JsonReader& in, Localize& r) { return decode::read_string(in, r.username); }},
     {"password", [](JsonReader& in, Localize& r) { return decode::read_string(in, r.password); }}}};

// Both numbers are stored as parsed, with no bounds set here, so a limit of 0 reaches the handler.
const decode::QueryStruct<ImagePageQuery> kImagePageQuery{
    {"offset", [](std::string_view v, ImagePageQuery& r) { return decode::store(decode::parse_query_u64(v), r.offset); }},
    {"limit", [](std::string_view v, ImagePageQuery& r) { return decode::store(decode::parse_query_u64(v), r.limit); }}};

const decode::QueryStruct<DisconnectQuery> kDisconnectQuery{
    {"mode", [](std::string_view v, DisconnectQuery& r) {
         // The literal's index is cast straight to the enum: "KEEP_DATA" is at index 1 and becomes
         // DisconnectMode::KeepData. A new mode must take the same position in both lists.
         return decode::store(decode::parse_query_enum(v, kDisconnectModeNames), r.mode);
     }}};

const decode::QueryStruct<ModelQuery> kModelQuery{
    {"datasetId",
     [](std::string_view v, ModelQuery& r) { return decode::store(decode::parse_query_uuid(v), r.dataset_id); }},
    {"variant", [](std::string_view v, ModelQuery& r) {
         // No offset here either: "LATEST" is at index 1, which is ModelVariant::Latest.
         return decode::store(decode::parse_query_enum(v, kModelVariantNames), r.variant);
     }}};

}  // namespace

// These decoders share one plain signature, so with_json_body can take each as a function pointer
// and deduce the record type from its result.
util::Result<SetTheme> parse_set_theme(std::string_view body) { return decode::decode_json(body, kSetTheme); }
util::Result<SetLanguage> parse_set_language(std::string_view body) {
    return decode::decode_json(body, kSetLanguage);
}
util::Result<SetDeleteDataAfterUpload> parse_set_delete_data_after_upload(std::string_view body) {
    return decode::decode_json(body, kSetDeleteDataAfterUpload);
}
util::Result<TesseloCredentials> parse_tesselo_credentials(std::string_view body) {
    return decode::decode_json(body, kTesseloCredentials);
}
util::Result<BackupExportOptions> parse_backup_export_options(std::string_view body) {
    return decode::decode_json(body, kBackupExportOptions);
}
util::Result<discovery::DeviceConfigureOptions> parse_device_configure_options(std::string_view body) {
    return decode::decode_json(body, kDeviceConfigureOptions);
}
util::Result<discovery::DeviceLocalizeOptions> parse_device_localize_options(std::string_view body) {
    return decode::decode_json(body, kDeviceLocalizeOptions);
}
// The query decoders have the same signature but fit with_query, which answers their failures with
// 400 whatever the cause.
util::Result<ImagePageQuery> parse_image_page_query(std::string_view query) {
    return decode::decode_query(query, kImagePageQuery);
}
util::Result<DisconnectQuery> parse_disconnect_query(std::string_view query) {
    return decode::decode_query(query, kDisconnectQuery);
}
util::Result<ModelQuery> parse_model_query(std::string_view query) {
    return decode::decode_query(query, kModelQuery);
}

}  // namespace kestrino::service::web
