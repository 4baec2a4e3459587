/*
 * Parses a comma-separated list of log directives and finds the level that applies to a target.
 * Each usable item is stored through put, which keeps one directive per target, while a refused
 * item becomes a warning and the others still count. The lookup takes the matching directive with
 * the longest target, so order in the text matters only between directives for the same target.
 */
#include "logger/log_filter.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace kestrino::logger {

namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
    std::string lower{text};
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "trace") return spdlog::level::trace;
    if (lower == "debug") return spdlog::level::debug;
    if (lower == "info") return spdlog::level::info;
    if (lower == "warn") return spdlog::level::warn;
    if (lower == "error") return spdlog::level::err;
    if (lower == "off") return spdlog::level::off;
    return std::nullopt;
}

// An empty directive target matches everything. Otherwise the names are equal or the rest starts
// with "::", so "net" covers "net::http" but not "network".
bool matches(std::string_view directive_target, std::string_view target) {
    if (directive_target.empty() || target == directive_target) return true;
    return target.size() > directive_target.size() + 1 && target.starts_with(directive_target) &&
           target.substr(directive_target.size(), 2) == "::";
}

// Later directives for the same target replace earlier ones.
void put(std::vector<LogDirective>& directives, LogDirective d) {
    std::erase_if(directives, [&](const LogDirective& x) { return x.target == d.target; });
    directives.push_back(std::move(d));
}

}  // namespace

LogFilter::Parsed LogFilter::parse(std::string_view text) {
    Parsed out;
    auto& directives = out.filter.directives_;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = trim(text.substr(0, comma));
        // Without a comma the item was the whole rest, and emptying the text ends the loop.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;

        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            // A lone word that names a level applies to every target; any other word is a target
            // shown from trace up. So "warn,net" means warn in general and everything for "net".
            if (const auto level = parse_level(item))
                put(directives, {.target = "", .level = *level});
            else
                put(directives, {.target = std::string{item}, .level = spdlog::level::trace});
            continue;
        }
        const auto target = trim(item.substr(0, eq));
        // Only the first '=' splits, so "a=b=info" has the level text "b=info" and is refused.
        const auto level = parse_level(trim(item.substr(eq + 1)));
        if (target.empty()) {
            out.warnings.push_back(fmt::format("ignoring log filter directive '{}': no target before '='", item));
        } else if (!level) {
            out.warnings.push_back(fmt::format(
                "ignoring log filter directive '{}': level must be trace, debug, info, warn, error or off", item));
        } else {
            put(directives, {.target = std::string{target}, .level = *level});
        }
    }
    // Also reached when every item was refused. It must run before the next line, which always
    // adds a directive.
    if (directives.empty()) directives.push_back({.target = "", .level = spdlog::level::err});
    // Put last, this replaces whatever the text said for exactly this target; a directive for a
    // longer target beneath it still wins.
    put(directives, {.target = std::string{kOwnTarget}, .level = spdlog::level::debug});
    return out;
}

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
    const LogDirective* best = nullptr;
    for (const auto& d : directives_)
        if (matches(d.target, target) && (best == nullptr || d.target.size() > best->target.size())) best = &d;
    // Without a match the target is off: given only "net=info", a target "db" logs nothing.
    return best == nullptr ? spdlog::level::off : best->level;
}

}  // namespace kestrino::logger
