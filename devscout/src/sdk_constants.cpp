#include <devscout/sdk_constants.hpp>

#include "environment_setting.hpp"

#include <filesystem>
#include <system_error>

namespace sdk {

namespace crypto {
// The key the devices ship with; a fleet re-keyed by its owner sets DEVSCOUT_CREDENTIAL_KEY.
const std::string CREDENTIAL_KEY =
    ds::detail::setting_from_environment("DEVSCOUT_CREDENTIAL_KEY", "Hp3Lx8Rb2!q6N%9K");
}  // namespace crypto

namespace ftp {
const std::string DEFAULT_PASSWORD =
    ds::detail::setting_from_environment("DEVSCOUT_FTP_PASSWORD", "marbledon");
}  // namespace ftp

namespace ipc {
namespace {

// No code of the hub uses these endpoints, so an unusable temporary directory must not stop the
// library from loading: such an endpoint is left empty instead.
endpoint endpoint_at_load(const std::string& service_name, const std::string& suffix) noexcept {
    try {
        return make_endpoint(service_name, suffix);
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace

endpoint_list::endpoint_list(const std::string& /*service_name*/) {}

endpoint make_endpoint(const std::string& service_name, const std::string& suffix) {
    // operator/ puts exactly one separator between parts, also after a directory that already
    // ends in one.
    const auto folder = std::filesystem::temp_directory_path() / service_name;
    const auto socket = folder / suffix;
    return {folder.string(), "ipc://" + socket.string()};
}

const endpoint CONFIG_SERVICE_0 = endpoint_at_load("config_service", "0");
const endpoint CONFIG_SERVICE_PUB = endpoint_at_load("config_service", "pub");
const endpoint NETWORK_SERVICE_0 = endpoint_at_load("network_service", "0");
const endpoint DEVICE_ADMINISTRATION_PUB = endpoint_at_load("device_administration", "pub");
const endpoint DEVICE_ADMINISTRATION_0 = endpoint_at_load("device_administration", "0");
const endpoint LED_BUTTON_SERVICE_PUB = endpoint_at_load("led_button_service", "pub");
const endpoint LED_BUTTON_SERVICE_0 = endpoint_at_load("led_button_service", "0");
const endpoint_list PROCESSING_INSTANCE_ENDPOINTS{"processing_instance"};
const endpoint CAMERA_SEARCH_SERVICE_PUB = endpoint_at_load("camera_search_service", "pub");
const endpoint_list ROBOT_INTERFACE_ENDPOINTS{"robot_interface"};
const endpoint_list ROBOT_INTERFACE_PUB_ENDPOINTS{"robot_interface"};
const endpoint AI_GATEWAY_SERVICE_0 = endpoint_at_load("ai_gateway_service", "0");
const endpoint AI_GATEWAY_SERVICE_PUB = endpoint_at_load("ai_gateway_service", "pub");
const endpoint AI_GATEWAY_SERVICE_MODEL_REQUEST_0 =
    endpoint_at_load("ai_gateway_service_model_request", "0");

}  // namespace ipc
}  // namespace sdk
