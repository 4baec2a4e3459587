// Feeds arbitrary values of the https_proxy variable, which comes from whoever starts the hub, to
// the reader that writes its log line without the password: every value must end in one of the
// two lines, whole.

#include "app/https_proxy.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value{reinterpret_cast<const char*>(data), size};
    const std::string line = kestrino::app::https_proxy_log_line(value);
    if (line == "HTTPS Proxy is disabled") return 0;
    if (!std::string_view{line}.starts_with("HTTPS Proxy set to '") || !line.ends_with('\'')) __builtin_trap();
    // Only a password is ever taken out.
    if (line.size() > value.size() + 21) __builtin_trap();
    return 0;
}
