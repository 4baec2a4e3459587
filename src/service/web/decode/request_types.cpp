#include "service/web/decode/request_types.hpp"

#include <array>

namespace kestrino::service::web {

namespace {

using decode::JsonReader;

constexpr std::array<std::string_view, 2> kThemes{"light", "dark"};
constexpr std::array<std::string_view, 3> kNetworkMethods{"UNKNOWN", "PERSISTENT_IP", "DHCP"};
constexpr std::array<device::NetworkMethod, 3> kNetworkMethodValues{
    device::NetworkMethod::Unknown, device::NetworkMethod::PersistentIp, device::NetworkMethod::Dhcp};
constexpr std::array<std::string_view, 3> kDisconnectModes{"FAIL_ON_UNSENT_DATA", "KEEP_DATA", "DELETE_DATA"};
constexpr std::array<std::string_view, 2> kModelVariants{"PRIMARY", "LATEST"};

const decode::JsonStruct<SetTheme> kSetTheme{
    "SetTheme",
    {{"value", [](JsonReader& in, SetTheme& r) { r.value = static_cast<config::Theme>(decode::read_enum(in, kThemes)); }}}};

const decode::JsonStruct<SetLanguage> kSetLanguage{
    "SetLanguage", {{"value", [](JsonReader& in, SetLanguage& r) { r.value = decode::read_string(in); }}}};

const decode::JsonStruct<SetDeleteDataAfterUpload> kSetDeleteDataAfterUpload{
    "SetDeleteDataAfterUpload",
    {{"value", [](JsonReader& in, SetDeleteDataAfterUpload& r) { r.value = decode::read_bool(in); }}}};

const decode::JsonStruct<TesseloCredentials> kTesseloCredentials{
    "TesseloCredentials",
    {{"email", [](JsonReader& in, TesseloCredentials& r) { r.email = decode::read_string(in); }},
     {"password", [](JsonReader& in, TesseloCredentials& r) { r.password = decode::read_string(in); }}}};

const decode::JsonStruct<BackupExportOptions> kBackupExportOptions{
    "BackupExportOptions",
    {{"deleteData", [](JsonReader& in, BackupExportOptions& r) { r.delete_data = decode::read_bool(in); }}}};

using Configure = discovery::DeviceConfigureOptions;
const decode::JsonStruct<Configure> kDeviceConfigureOptions{
    "DeviceConfigureOptions",
    {{"name", [](JsonReader& in, Configure& r) { r.name = decode::read_string(in); }},
     {"networkMethod",
      [](JsonReader& in, Configure& r) { r.network_method = kNetworkMethodValues[decode::read_enum(in, kNetworkMethods)]; }},
     {"ip", [](JsonReader& in, Configure& r) { r.ip = decode::read_ipv4(in); }},
     {"defaultGateway", [](JsonReader& in, Configure& r) { r.default_gateway = decode::read_ipv4(in); }},
     {"subnetMask", [](JsonReader& in, Configure& r) { r.subnet_mask = decode::read_ipv4(in); }},
     {"username", [](JsonReader& in, Configure& r) { r.username = decode::read_string(in); }},
     {"password", [](JsonReader& in, Configure& r) { r.password = decode::read_string(in); }}}};

using Localize = discovery::DeviceLocalizeOptions;
const decode::JsonStruct<Localize> kDeviceLocalizeOptions{
    "DeviceLocalizeOptions",
    {{"username", [](JsonReader& in, Localize& r) { r.username = decode::read_string(in); }},
     {"password", [](JsonReader& in, Localize& r) { r.password = decode::read_string(in); }}}};

const decode::QueryStruct<ImagePageQuery> kImagePageQuery{
    {"offset", [](std::string_view v, ImagePageQuery& r) { r.offset = decode::parse_query_u64(v); }},
    {"limit", [](std::string_view v, ImagePageQuery& r) { r.limit = decode::parse_query_u64(v); }}};

const decode::QueryStruct<DisconnectQuery> kDisconnectQuery{
    {"mode", [](std::string_view v, DisconnectQuery& r) {
         r.mode = static_cast<DisconnectMode>(decode::parse_query_enum(v, kDisconnectModes));
     }}};

const decode::QueryStruct<ModelQuery> kModelQuery{
    {"datasetId", [](std::string_view v, ModelQuery& r) { r.dataset_id = decode::parse_query_uuid(v); }},
    {"variant", [](std::string_view v, ModelQuery& r) {
         r.variant = static_cast<ModelVariant>(decode::parse_query_enum(v, kModelVariants));
     }}};

}  // namespace

decode::Decoded<SetTheme> parse_set_theme(std::string_view body) { return decode::decode_json(body, kSetTheme); }
decode::Decoded<SetLanguage> parse_set_language(std::string_view body) {
    return decode::decode_json(body, kSetLanguage);
}
decode::Decoded<SetDeleteDataAfterUpload> parse_set_delete_data_after_upload(std::string_view body) {
    return decode::decode_json(body, kSetDeleteDataAfterUpload);
}
decode::Decoded<TesseloCredentials> parse_tesselo_credentials(std::string_view body) {
    return decode::decode_json(body, kTesseloCredentials);
}
decode::Decoded<BackupExportOptions> parse_backup_export_options(std::string_view body) {
    return decode::decode_json(body, kBackupExportOptions);
}
decode::Decoded<discovery::DeviceConfigureOptions> parse_device_configure_options(std::string_view body) {
    return decode::decode_json(body, kDeviceConfigureOptions);
}
decode::Decoded<discovery::DeviceLocalizeOptions> parse_device_localize_options(std::string_view body) {
    return decode::decode_json(body, kDeviceLocalizeOptions);
}
decode::Decoded<ImagePageQuery> parse_image_page_query(std::string_view query) {
    return decode::decode_query(query, kImagePageQuery);
}
decode::Decoded<DisconnectQuery> parse_disconnect_query(std::string_view query) {
    return decode::decode_query(query, kDisconnectQuery);
}
decode::Decoded<ModelQuery> parse_model_query(std::string_view query) {
    return decode::decode_query(query, kModelQuery);
}

}  // namespace kestrino::service::web
