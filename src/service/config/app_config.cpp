#include "service/config/app_config.hpp"

#include <fmt/format.h>

#include <optional>

namespace kestrino::service::config {

AppConfig app_config_default() { return AppConfig{}; }

std::string_view theme_name(Theme theme) noexcept { return theme == Theme::Dark ? "dark" : "light"; }

namespace {

std::optional<Theme> theme_from_name(std::string_view name) {
    if (name == "light") return Theme::Light;
    if (name == "dark") return Theme::Dark;
    return std::nullopt;
}

}  // namespace

util::Result<Theme> theme_from_json(const nlohmann::json& value) {
    if (value.is_string()) {
        if (auto theme = theme_from_name(value.get_ref<const std::string&>())) return *theme;
    } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
        // The tagged form of a unit variant: {"dark": null}.
        if (auto theme = theme_from_name(value.begin().key())) return *theme;
    }
    return util::Error{fmt::format("unknown theme {}, expected \"light\" or \"dark\"", value.dump())};
}

nlohmann::json theme_to_json(Theme theme) { return std::string{theme_name(theme)}; }

schema::Schema theme_schema() {
    return schema::Schema::string_enum({"light", "dark"});
}

}  // namespace kestrino::service::config
