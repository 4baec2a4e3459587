#pragma once

#include "util/error.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kestrino::platform {

// Opens a URL in the user's browser or a folder in the file manager through `xdg-open`, found on
// PATH. `target` is handed over as one argument, never through a shell, so no character in it has
// any meaning but its own. Returns once the opener has started; its exit is collected in the
// background and its output discarded. An error means the opener could not be started.
util::Result<void> open_in_shell(const std::string& target);

// Runs `argv[0]`, found on PATH, with the arguments as given (never through a shell), standard
// input, output and error on /dev/null, and waits for it to end. Returns its exit status, or -1
// when a signal ended it; an error means it could not be started (for example, no such program).
util::Result<int> run_quietly(const std::vector<std::string>& argv);

// One echo request to a dotted IPv4 address with the system's ping, waiting up to 1 s for the
// answer: true exactly when it came. Anything but a dotted IPv4 address is refused without a
// process; a ping program that cannot be started counts as no answer. Blocks for the run.
bool ping_ipv4(std::string_view dotted);

}  // namespace kestrino::platform
