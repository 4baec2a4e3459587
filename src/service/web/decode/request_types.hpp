#pragma once

#include "service/config/app_config.hpp"
#include "service/discovery/device_request_options.hpp"
#include "service/web/decode/json_decode.hpp"
#include "service/web/decode/query_decode.hpp"

#include <boost/uuid/uuid.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// The records that the API's request bodies and query strings decode into, and their decoders.
// Each decoder takes the whole body (or the raw query string); a failure is a decode_failure.
namespace kestrino::service::web {

struct SetTheme {
    config::Theme value{config::Theme::Light};
};
struct SetLanguage {
    std::string value;
};
struct SetDeleteDataAfterUpload {
    bool value = false;
};
// The cloud account login. The password is a secret: never log it.
struct TesseloCredentials {
    std::string email;
    std::string password;
};
struct BackupExportOptions {
    bool delete_data = false;
};
struct ImagePageQuery {
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
};
enum class DisconnectMode { FailOnUnsentData, KeepData, DeleteData };
// Their names in the query, in the order of the values; the API document reads them too.
inline constexpr std::array<std::string_view, 3> kDisconnectModeNames{"FAIL_ON_UNSENT_DATA", "KEEP_DATA", "DELETE_DATA"};
struct DisconnectQuery {
    DisconnectMode mode{DisconnectMode::FailOnUnsentData};
};
enum class ModelVariant { Primary, Latest };
inline constexpr std::array<std::string_view, 2> kModelVariantNames{"PRIMARY", "LATEST"};
struct ModelQuery {
    boost::uuids::uuid dataset_id{};
    ModelVariant variant{ModelVariant::Primary};
};

util::Result<SetTheme> parse_set_theme(std::string_view body);
util::Result<SetLanguage> parse_set_language(std::string_view body);
util::Result<SetDeleteDataAfterUpload> parse_set_delete_data_after_upload(std::string_view body);
util::Result<TesseloCredentials> parse_tesselo_credentials(std::string_view body);
util::Result<BackupExportOptions> parse_backup_export_options(std::string_view body);
util::Result<discovery::DeviceConfigureOptions> parse_device_configure_options(std::string_view body);
util::Result<discovery::DeviceLocalizeOptions> parse_device_localize_options(std::string_view body);

util::Result<ImagePageQuery> parse_image_page_query(std::string_view query);
util::Result<DisconnectQuery> parse_disconnect_query(std::string_view query);
util::Result<ModelQuery> parse_model_query(std::string_view query);

}  // namespace kestrino::service::web
