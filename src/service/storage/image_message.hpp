#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrino::service::storage {

// One received image message, the whole verified envelope, as the gateway hands it over for saving.
using ImageMessage = std::shared_ptr<const std::vector<std::uint8_t>>;

// The save queue keeps this many messages for a saver that falls behind.
inline constexpr std::size_t kSaveQueueCapacity = 64;

}  // namespace kestrino::service::storage
