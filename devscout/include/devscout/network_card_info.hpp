#pragma once

#include <string>

#include <devscout/export.hpp>

namespace ds {

// One network card of the host as the caller hands it to the library. A moved-from record is
// left with empty texts.
struct DEVSCOUT_EXPORT network_card_info {
    std::string ip;    // dotted IPv4; the card's socket binds to it and every event names it
    std::string mask;  // dotted IPv4 subnet mask
    std::string mac;   // carried and reported, never used to send
};

}  // namespace ds
