#pragma once

#include <string>
#include <string_view>

namespace ds::detail {

// The value of the environment variable, or `fallback` when it is unset or empty. An empty
// secret would only make every later use fail, so it counts as unset.
std::string setting_from_environment(const char* variable, std::string_view fallback);

}  // namespace ds::detail
