// The discovery service's readers of event texts, and the writer in front of them. Each input is
// read twice: as an event text, which the strict readers must refuse or read without fault, and
// as a datagram from the network, which the library decodes and the bridge writes as the event
// text that the service then reads. A configure or localize reply the library accepted must read
// back with the same device and result. The one-pass reading of a discovery reply into a reused
// record must agree with the strict reader.

#include "service/discovery/bridge/event_json.hpp"
#include "service/discovery/event_messages.hpp"

#include "decode.hpp"

#include <devscout/messages.hpp>
#include <devscout/p7.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace discovery = kestrino::service::discovery;

// Longer datagrams are dropped by the socket and never reach the decoder.
constexpr std::size_t kMaxDatagram = 1024;

template <class Reply>
void expect_read_back(const Reply& sent, const std::string& text, bool configuration) {
    const auto read = discovery::parse_device_response(text);
    if (!read) __builtin_trap();
    if (read->article_number != sent.article_number() || read->serial_number != sent.serial_number() ||
        read->id != sent.request_id())
        __builtin_trap();
    const auto& result = configuration ? read->results.configuration : read->results.localize;
    if (!result || static_cast<int>(*result) != static_cast<int>(sent.result())) __builtin_trap();
}

void write_and_read(const char* data, std::size_t size) {
    if (size > kMaxDatagram) return;
    auto decoded = ds::decode_datagram(data, static_cast<int>(size));
    if (!decoded) return;
    const ds::event_with_metadata event{std::move(decoded), "198.51.100.2", "198.51.100.1", size};
    std::optional<std::string> text;
    try {
        text = discovery::bridge::event_to_json(event);
    } catch (const std::exception&) {
        return;  // texts that are not UTF-8 are not handed over
    }
    if (!text) return;
    switch (event.message->type_of_service()) {
        case sdk::system::event_type::DISCOVERY_RESPONSE: {
            // Not every reply the library takes reads back (addresses with leading zeros do not),
            // but one that does carries its size.
            const auto read = discovery::parse_discovery_response(*text);
            if (read && read->datagram_size != size) __builtin_trap();
            if (discovery::parse_device_response(*text)) __builtin_trap();
            break;
        }
        case sdk::system::event_type::CONFIGURATION_RESPONSE:
            expect_read_back(dynamic_cast<const ds::configuration_response&>(*event.message), *text, true);
            break;
        case sdk::system::event_type::LOCALIZE_RESPONSE:
            expect_read_back(dynamic_cast<const ds::localize_response&>(*event.message), *text, false);
            break;
        default: __builtin_trap();  // the bridge writes nothing else
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    p7::set_sink({});  // the empty datagram's log line is expected, not interesting
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text{reinterpret_cast<const char*>(data), size};
    // One text never reads as both kinds.
    const auto strict = discovery::parse_discovery_response(text);
    if (strict && discovery::parse_device_response(text)) __builtin_trap();
    // Reused, as the service reuses it: left over from the input before.
    static discovery::DiscoveryResponse reused;
    if (discovery::read_discovery_response(text, reused) != strict.has_value()) __builtin_trap();
    if (strict && !(reused == *strict)) __builtin_trap();
    write_and_read(text.data(), size);
    return 0;
}
