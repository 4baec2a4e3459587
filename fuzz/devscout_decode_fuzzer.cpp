// Feeds arbitrary datagrams to the discovery decoder, which parses what anyone on the network
// sends. Beyond crashes and sanitizer findings it checks that every decoded message survives
// writing and decoding again unchanged, and that the one-pass reading of discovery replies
// decodes as the full parser does.

#include "credential_cipher.hpp"
#include "decode.hpp"
#include "wire_format.hpp"

#include <devscout/messages.hpp>
#include <devscout/p7.hpp>
#include <devscout/sdk_constants.hpp>

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Longer datagrams are dropped by the socket and never reach the decoder.
constexpr std::size_t kMaxDatagram = 1024;

// Requests come out of the decoder deciphered; to write them again as a sender would, encipher.
template <class Request>
void encipher_credentials(Request& request) {
    request.set_username(ds::encrypt_credential(request.username(), sdk::crypto::CREDENTIAL_KEY));
    request.set_password(ds::encrypt_credential(request.password(), sdk::crypto::CREDENTIAL_KEY));
}

template <class Message>
void expect_round_trip(const ds::event& decoded) {
    auto message = dynamic_cast<const Message&>(decoded);
    if constexpr (requires { message.set_password(std::string{}); }) {
        encipher_credentials(message);
    }
    const nlohmann::json written = message;
    const auto text = written.dump();
    const auto again = ds::decode_datagram(text.data(), static_cast<int>(text.size()));
    if (!again || again->type_of_service() != decoded.type_of_service()) __builtin_trap();
    const auto& back = dynamic_cast<const Message&>(*again);
    if (!(back == dynamic_cast<const Message&>(decoded))) __builtin_trap();
    if constexpr (requires { message.password(); }) {
        const auto& original = dynamic_cast<const Message&>(decoded);
        if (back.username() != original.username() || back.password() != original.password())
            __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    p7::set_sink({});  // the empty datagram's log line is expected, not interesting
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxDatagram) return -1;  // keep such inputs out of the corpus
    const auto decoded =
        ds::decode_datagram(reinterpret_cast<const char*>(data), static_cast<int>(size));
    const auto by_tree =
        ds::decode_datagram_by_tree(reinterpret_cast<const char*>(data), static_cast<int>(size));
    if ((decoded == nullptr) != (by_tree == nullptr)) __builtin_trap();
    if (!decoded) return 0;
    if (decoded->type_of_service() != by_tree->type_of_service()) __builtin_trap();
    if (decoded->type_of_service() == sdk::system::event_type::DISCOVERY_RESPONSE &&
        nlohmann::json(dynamic_cast<const ds::discovery_response&>(*decoded)) !=
            nlohmann::json(dynamic_cast<const ds::discovery_response&>(*by_tree)))
        __builtin_trap();

    using sdk::system::event_type;
    switch (decoded->type_of_service()) {
        case event_type::DISCOVERY_REQUEST:
            expect_round_trip<ds::discovery_request>(*decoded);
            break;
        case event_type::DISCOVERY_RESPONSE:
            expect_round_trip<ds::discovery_response>(*decoded);
            break;
        case event_type::CONFIGURATION_REQUEST:
            expect_round_trip<ds::configuration_request>(*decoded);
            break;
        case event_type::CONFIGURATION_RESPONSE:
            expect_round_trip<ds::configuration_response>(*decoded);
            break;
        case event_type::LOCALIZE_REQUEST: expect_round_trip<ds::localize_request>(*decoded); break;
        case event_type::LOCALIZE_RESPONSE:
            expect_round_trip<ds::localize_response>(*decoded);
            break;
        default: __builtin_trap();  // the decoder yields only the six kinds
    }
    return 0;
}
