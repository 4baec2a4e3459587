#include "environment_setting.hpp"

#include <cstdlib>

namespace ds::detail {

std::string setting_from_environment(const char* variable, std::string_view fallback) {
    // Read at load, before any thread of the library exists.
    const char* value = std::getenv(variable);  // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr || *value == '\0') return std::string{fallback};
    return value;
}

}  // namespace ds::detail
