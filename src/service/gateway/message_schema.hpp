#pragma once

#include "util/error.hpp"

#include "fbs/processing_instance_api_generated.h"

#include <cstdint>
#include <span>

namespace kestrino::service::gateway {

// Verifies received bytes as a device-to-hub envelope and returns a read view into them (valid
// while the bytes live). Nothing of a buffer that fails is read.
util::Result<const fbs::GatewayEnvelope*> verify_message(std::span<const std::uint8_t> bytes);

}  // namespace kestrino::service::gateway
