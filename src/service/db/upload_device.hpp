#pragma once

#include "util/local_datetime.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kestrino::service::db {

// One device's upload counters: the images it sent and when it last exchanged data with the hub
// and with the cloud.
struct UploadDevice {
    std::string article_number{};
    std::string serial_number{};
    std::uint64_t message_count{0};
    std::optional<util::LocalDateTime> last_image_received_by_kestrino{};
    std::optional<util::LocalDateTime> last_data_exchanged_with_tesselo{};

    friend bool operator==(const UploadDevice&, const UploadDevice&) = default;
};

}  // namespace kestrino::service::db
