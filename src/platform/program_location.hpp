#pragma once

#include "util/error.hpp"

#include <filesystem>

namespace kestrino::platform {

// The folder of the running program's file (from /proc/self/exe), whatever the working directory
// and however the program was started (a launcher, a link on PATH): absolute, with every link
// resolved.
util::Result<std::filesystem::path> program_dir();

}  // namespace kestrino::platform
