#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace kestrino::service::storage {

// One received image message, the whole verified envelope, as the gateway hands it over for saving.
// Copies share the bytes and whatever holds them (the received frame itself, or a buffer of the
// message's own), which lives until the last copy is dropped: a message is never copied byte by
// byte once made. The bytes start on an 8-byte boundary, so that they are read in place.
class ImageMessage {
public:
    ImageMessage() = default;
    // Shares `bytes`, which stay valid as long as `owner` lives.
    ImageMessage(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) noexcept
        : owner_{std::move(owner)}, bytes_{bytes} {}

    // A copy of `bytes` in a buffer of its own (allocated, so aligned for any scalar).
    static ImageMessage copy_of(std::span<const std::uint8_t> bytes) {
        auto buffer = std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end());
        const std::span<const std::uint8_t> view{*buffer};
        return {std::move(buffer), view};
    }

    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

private:
    std::shared_ptr<const void> owner_;
    std::span<const std::uint8_t> bytes_;
};

// The save queue keeps this many messages for a saver that falls behind.
inline constexpr std::size_t kSaveQueueCapacity = 64;

}  // namespace kestrino::service::storage
