#pragma once

#include "schema/schema.hpp"
#include "service/device/device_key.hpp"
#include "util/error.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace kestrino::service::config {

// Device keys in key order (article number, then serial number), each at most once.
using device::DeviceKeySet;

// The favourites; the device registry keeps its devices' favourite marks in step with it.
struct DeviceServiceConfig {
    DeviceKeySet favorite;
    friend bool operator==(const DeviceServiceConfig&, const DeviceServiceConfig&) = default;
};

// The devices the user connected and did not disconnect; reconnected after a restart.
struct GatewayServiceConfig {
    DeviceKeySet devices;
    friend bool operator==(const GatewayServiceConfig&, const GatewayServiceConfig&) = default;
};

// The cloud account section.
struct TesseloServiceConfig {
    bool is_enabled = false;
    std::string email;  // empty when nobody is logged in
    bool delete_data_after_upload = true;
    friend bool operator==(const TesseloServiceConfig&, const TesseloServiceConfig&) = default;
};

enum class Theme { Light, Dark };

// The themes' names in the order of their values: the one list that the settings file, the API's
// body decoder and the API document read.
inline constexpr std::array<std::string_view, 2> kThemeNames{"light", "dark"};

// The persisted settings, members in the order in which they are written.
struct AppConfig {
    DeviceServiceConfig device;
    GatewayServiceConfig gateway;
    TesseloServiceConfig tesselo;
    Theme theme = Theme::Light;
    std::string language = "en";
    std::uint16_t last_used_port = 8080;
    friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// The language codes that the user interface offers and the language setter accepts.
inline constexpr std::array<std::string_view, 7> kLanguages{"de", "en", "es", "fr", "it", "tr", "zh"};

AppConfig app_config_default();

// "light" or "dark".
std::string_view theme_name(Theme theme) noexcept;

// Reads a Theme: the string "light" or "dark", or an object whose single member is
// "light" or "dark" with the value null. Anything else, capitalised words included, is an error.
util::Result<Theme> theme_from_json(const nlohmann::json& value);
nlohmann::json theme_to_json(Theme theme);

// The API documentation's component schema of Theme (registered under the name "Theme").
schema::Schema theme_schema();

}  // namespace kestrino::service::config
