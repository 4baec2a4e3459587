#pragma once

#include "util/error.hpp"

#include <string_view>

namespace kestrino::platform {

// "{call} failed with error code {err}" over the system's message for `err`: the form in which
// the hub reports a failed operating-system call by name.
util::Error system_call_error(std::string_view call, int err);

}  // namespace kestrino::platform
