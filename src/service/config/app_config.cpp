/*
 * Converts a Theme to and from JSON and builds its schema, all from kThemeNames, whose order must
 * match the enum's values.
 */
#include "service/config/app_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

namespace kestrino::service::config {

AppConfig app_config_default() { return AppConfig{}; }

// Every value but Dark gives "light", so a third theme needs a change here too.
std::string_view theme_name(Theme theme) noexcept { return kThemeNames[theme == Theme::Dark ? 1 : 0]; }

namespace {

std::optional<Theme> theme_from_name(std::string_view name) {
    const auto at = std::find(kThemeNames.begin(), kThemeNames.end(), name);
    if (at == kThemeNames.end()) return std::nullopt;
    // The position becomes the enum value with no further check: "dark" at index 1 gives
    // Theme::Dark.
    return static_cast<Theme>(at - kThemeNames.begin());
}

}  // namespace

util::Result<Theme> theme_from_json(const nlohmann::json& value) {
    if (value.is_string()) {
        if (auto theme = theme_from_name(value.get_ref<const std::string&>())) return *theme;
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        // The tagged form of a unit variant: {"dark": null}.
        if (auto theme = theme_from_name(value.begin().key())) return *theme;
    }
    // A failed name lookup in either branch also ends here; dump() keeps a string's quotes, so the
    // message shows "Dark" quoted.
    return util::Error{
        fmt::format("unknown theme {}, expected \"{}\" or \"{}\"", value.dump(), kThemeNames[0], kThemeNames[1])};
}

nlohmann::json theme_to_json(Theme theme) { return std::string{theme_name(theme)}; }

schema::Schema theme_schema() {
    return schema::Schema::string_enum({kThemeNames.begin(), kThemeNames.end()});
}

}  // namespace kestrino::service::config
