#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kestrino::service::tray {

// The tray menu's translation table: the untranslated labels mapped to the current language's
// texts, read from one JSON object of strings per language.
class TrayTranslations {
public:
    // `current_file` names the file of the language that is current when a load starts.
    explicit TrayTranslations(std::function<std::filesystem::path()> current_file);

    // Replaces the entries with the current language's file; on any failure (missing, unreadable,
    // not one JSON object of strings with nothing but white space after it) logs WARN "Could not
    // load translation Some(\"<path>\")" and keeps no entries.
    void load(spdlog::logger& log);

    // The entry for `label` when it has a non-empty text, else the label itself.
    std::string translate(std::string_view label) const;

private:
    std::function<std::filesystem::path()> current_file_;
    std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace kestrino::service::tray
