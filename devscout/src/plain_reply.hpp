#pragma once

#include <devscout/messages.hpp>

#include <cstddef>
#include <memory>

namespace ds::detail {

// A discovery reply read in one pass, without a tree: a fleet's replies come a thousand a second.
// Nothing where the datagram is another message, has a fault, or leaves the plain forms of JSON
// (escapes beyond the short ones, fractions, signs, repeated keys): the full decoder reads those
// and says what it makes of them. What this reader accepts, the full decoder reads alike.
std::unique_ptr<discovery_response> read_plain_discovery_reply(const char* data, std::size_t size);

}  // namespace ds::detail
