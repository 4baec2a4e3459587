#pragma once

#include "util/error.hpp"

#include <string>

namespace kestrino::platform {

// Opens a URL in the user's browser or a folder in the file manager through `xdg-open`, found on
// PATH. `target` is handed over as one argument, never through a shell, so no character in it has
// any meaning but its own. Returns once the opener has started; its exit is collected in the
// background and its output discarded. An error means the opener could not be started.
util::Result<void> open_in_shell(const std::string& target);

}  // namespace kestrino::platform
