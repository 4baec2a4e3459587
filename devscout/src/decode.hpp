#pragma once

#include <devscout/event.hpp>

#include <memory>

namespace ds {

// Turns the bytes of one received datagram into one of the six messages, or into nothing when
// the datagram is not a message this library understands: not strict JSON, an unknown action, a
// missing or mistyped member, an address that fails its test, an unknown method or result name,
// a credential that does not decipher. Credentials of requests come out deciphered with the
// credential key. Only an empty datagram is logged ("Discarded network message"). Never throws;
// safe to call from several threads at once. The engine's decode forwards here.
std::unique_ptr<event> decode_datagram(const char* data, int size) noexcept;

// The same decoding by the full parser alone, without the one-pass reading of discovery replies
// (which must read alike: the tests and the fuzzer compare the two). Logs nothing.
std::unique_ptr<event> decode_datagram_by_tree(const char* data, int size) noexcept;

}  // namespace ds
