#pragma once

#include <filesystem>
#include <optional>

namespace kestrino::platform {

// The per-user folders of the XDG base directory rules: the variable when it holds an absolute
// path (relative values are ignored), else the fallback below the home folder (HOME when absolute,
// else the password database). Nothing when no home folder is known either.
std::optional<std::filesystem::path> user_data_dir();   // XDG_DATA_HOME, ~/.local/share
std::optional<std::filesystem::path> user_cache_dir();  // XDG_CACHE_HOME, ~/.cache

// The system's folder for temporary files: TMPDIR when set and not empty, else /tmp.
std::filesystem::path system_temp_dir();

}  // namespace kestrino::platform
