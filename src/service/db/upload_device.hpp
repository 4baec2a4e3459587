#pragma once

#include "service/db/database.hpp"
#include "util/local_datetime.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The operations on `upload_device`; blocking, under the database lock, failing like the image
// operations ("Failed to get upload device" over the cause, ...). Lists are ordered by article
// number, then serial number.
// The device's row; nothing when it has none.
[[nodiscard]] util::Result<std::optional<UploadDevice>> upload_device_get(Database& db, std::string_view article_number,
                                                                          std::string_view serial_number);
[[nodiscard]] util::Result<std::vector<UploadDevice>> upload_device_get_all(Database& db);
// The devices with images waiting for upload.
[[nodiscard]] util::Result<std::vector<UploadDevice>> upload_device_get_unsent(Database& db);
// Stamps the device's last exchange with the cloud as now, creating its row when missing.
[[nodiscard]] util::Result<void> upload_device_touch_exchange(Database& db, std::string_view article_number,
                                                              std::string_view serial_number);

// A stored time: "YYYY-MM-DD HH:MM:SS" (or "T" between date and time), seconds with an optional
// fraction, an optional UTC offset ("Z", "+hh:mm", "-hh:mm"); UTC without one.
std::optional<util::LocalDateTime> parse_stored_time(std::string_view text);

}  // namespace kestrino::service::db
