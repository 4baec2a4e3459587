// Feeds arbitrary texts to the settings reader: the settings file is the user's to edit, and
// whatever it holds must end in a record or an error. Beyond crashes and sanitizer findings it
// checks that every record read is written and read back unchanged.

#include "service/config/config_file.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Larger texts only slow the search: no reading rule depends on the size.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return -1;  // keep such inputs out of the corpus
    using namespace kestrino::service::config;
    const auto config = parse_app_config({reinterpret_cast<const char*>(data), size});
    if (!config) return 0;
    const auto text = app_config_to_text(*config);
    if (!text) __builtin_trap();
    const auto again = parse_app_config(*text);
    if (!again || !(*again == *config)) __builtin_trap();
    return 0;
}
