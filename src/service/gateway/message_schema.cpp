/*
 * Runs the FlatBuffers verifier over received bytes and, if they pass, returns a pointer into them
 * without a copy.
 */
#include "service/gateway/message_schema.hpp"

namespace kestrino::service::gateway {

namespace {

// Deeper nesting or more tables fail the verification, which bounds its work.
constexpr unsigned kMaxDepth = 64;
constexpr unsigned kMaxTables = 1'000'000;

}  // namespace

util::Result<const fbs::GatewayEnvelope*> verify_message(std::span<const std::uint8_t> bytes) {
    // The buffer must hold at least the root offset: 3 bytes are refused here, 4 go on to the
    // verifier.
    if (bytes.size() < sizeof(flatbuffers::uoffset_t))
        return util::Error{"buffer is too short", util::ErrorKind::invalid_input};
    flatbuffers::Verifier verifier{bytes.data(), bytes.size(), kMaxDepth, kMaxTables};
    if (!fbs::VerifyGatewayEnvelopeBuffer(verifier))
        return util::Error{"message failed verification", util::ErrorKind::invalid_input};
    return fbs::GetGatewayEnvelope(bytes.data());
}

}  // namespace kestrino::service::gateway
