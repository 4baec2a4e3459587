// Feeds arbitrary texts to the reader of the account's AMQP connection string, which comes from
// the cloud's reply: it must end in usable settings or an error.

#include "service/tesselo/upload/amqp_settings.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrino::service::tesselo::upload;
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    auto settings = amqp_settings_from_connection_string(text, std::nullopt);
    if (!settings || !*settings) return 0;
    const auto& args = (**settings).open_args;
    if (args.host.empty() || args.port == 0 || args.vhost.empty() || args.user.size() > 255) __builtin_trap();
    return 0;
}
