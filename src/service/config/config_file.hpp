#pragma once

#include "service/config/app_config.hpp"
#include "util/error.hpp"

#include <spdlog/logger.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrino::service::config {

// Reads the settings file's whole text strictly: one JSON value and nothing after it but
// whitespace, no byte-order mark; the six keys at most once each and of their own type (null is
// a wrong type); other keys skipped; any object may also be written as the array of its values.
// Any error makes the whole result an error: a partly valid file is never half-loaded.
util::Result<AppConfig> parse_app_config(std::string_view text);

// The file's text: every member, in the fixed key order, indented by two spaces per level,
// sets in key order, no line break after the closing brace.
util::Result<std::string> app_config_to_text(const AppConfig& config);

// Loads the settings file. A missing file gives the defaults silently; any other read failure
// or a parse failure is logged once at ERROR and gives the defaults. Never writes.
AppConfig load_app_config(const std::filesystem::path& file, spdlog::logger& log);

// Replaces the file with `text` so that a reader sees either the old or the whole new content:
// the text goes to a temporary file in the same folder, is flushed to disk and then renamed over
// the file. On failure the temporary file is removed and the old file is left as it was.
util::Result<void> write_config_file(const std::filesystem::path& file, std::string_view text);

}  // namespace kestrino::service::config
