/*
 * Loads the menu texts of the current language from a JSON file and looks labels up in them. A
 * file is taken whole or not at all, and a label without a usable text stands for itself, so the
 * menu stays readable whatever the file holds.
 */
#include "service/tray/tray_translations.hpp"

#include "platform/fs.hpp"
#include "util/debug_form.hpp"
#include "util/utf8.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <utility>

namespace kestrino::service::tray {

namespace {

// A translation file holds four short texts; anything far larger is not one.
constexpr std::size_t kMaxTranslationFileSize = 1024 * 1024;

std::optional<std::map<std::string, std::string, std::less<>>> read_translation_file(
    const std::filesystem::path& path) {
    auto text = platform::read_regular_file(path, kMaxTranslationFileSize);
    // Both the result and the optional inside it must hold a value before the text can be parsed.
    if (!text || !*text) return std::nullopt;
    // Whole-input parsing: trailing text other than white space is a parse error.
    auto json = nlohmann::json::parse(**text, nullptr, false);
    // With exceptions turned off, the parser reports bad input as a discarded value. An array or a
    // bare string is valid JSON but has no labels to look up.
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    std::map<std::string, std::string, std::less<>> entries;
    for (const auto& [key, value] : json.items()) {
        // One wrong value rejects the file: {"Quit": "Beenden", "Show view": 1} gives no entries,
        // not a half-translated menu.
        if (!value.is_string()) return std::nullopt;
        entries.insert_or_assign(key, value.get<std::string>());
    }
    return entries;
}

// Gives the path for the log line, quoted inside Some(...), or None when its bytes are not valid
// UTF-8 and could not be logged as text.
std::string path_debug_form(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (!util::is_valid_utf8(native)) return "None";
    return "Some(" + util::debug_quoted(native) + ")";
}

}  // namespace

TrayTranslations::TrayTranslations(std::function<std::filesystem::path()> current_file)
    : current_file_{std::move(current_file)} {}

void TrayTranslations::load(spdlog::logger& log) {
    // Cleared first, so that a failed load cannot leave the previous language's texts in place.
    entries_.clear();
    const auto path = current_file_();
    auto loaded = read_translation_file(path);
    if (!loaded) {
        log.warn("Could not load translation {}", path_debug_form(path));
        return;
    }
    entries_ = std::move(*loaded);
}

std::string TrayTranslations::translate(std::string_view label) const {
    const auto found = entries_.find(label);
    // An entry such as "Quit": "" counts as missing and gives "Quit", so no menu item ends up
    // blank. The map's transparent comparison lets the lookup take the view without building a
    // string.
    if (found == entries_.end() || found->second.empty()) return std::string{label};
    return found->second;
}

}  // namespace kestrino::service::tray
