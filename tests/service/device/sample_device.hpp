/*
 * Supplies the fixed device, cloud part and instant from which tests build their expectations. All
 * times derive from the one instant and differ only in a small shift and in their offset, so the
 * expected texts can be worked out by hand. Tests repeat these values in literals, so a change
 * here breaks those literals too.
 */
#pragma once

#include "service/device/device.hpp"

#include <chrono>
#include <string>

namespace kestrino::service::device::test {

// 2022-01-20 12:44:12 UTC.
inline util::LocalDateTime::TimePoint sample_instant() {
    using namespace std::chrono;
    return sys_days{year{2022} / January / 20} + 12h + 44min + 12s;
}

// A device with every field set to a value that shows in its JSON form; no cloud part.
inline Device sample_device(std::string article = "A1", std::string serial = "7") {
    using namespace std::chrono_literals;
    Device d;
    // The id has to be built first, because the two numbers are moved from further down. For A1
    // and 7 it is A1_7.
    d.id = device_id_from_key(article, serial);
    d.name = "Cam \"front\"";
    d.hw_version = "rev. 2";
    d.fw_version = "1.4.0";
    d.article_number = std::move(article);
    d.serial_number = std::move(serial);
    d.manufacture_date = "2022-01-20T13:44:12";
    d.manufacturer = "Maker";
    d.dev_type = "camera";
    d.url = "http://192.0.2.10/";
    d.network_method = NetworkMethod::Dhcp;
    d.device_state = "ACTIVE";
    d.status_string_details = {"ok", "warm"};
    d.supports_dhcp = true;
    d.supports_persistent_ip = false;
    d.supports_localize = true;
    d.mac = "11:22:33:44:55:66";
    d.ip = Ipv4{{192, 168, 0, 10}};
    d.subnet_mask = Ipv4{{255, 255, 255, 0}};
    d.default_gateway = Ipv4{{192, 168, 0, 1}};
    d.should_process = false;
    d.is_processing = true;
    d.is_rebooting = false;
    d.is_missing = false;
    d.is_favorite = true;
    d.is_accessible = true;
    d.is_authentication = false;
    d.ip_of_associated_nic = Ipv4{{192, 168, 0, 2}};
    // Half a second past the instant at +1 h, so it reads 13:44:12.500+01:00.
    d.last_seen = util::LocalDateTime{sample_instant() + 500ms, 1h};
    d.processing_started_time = util::LocalDateTime{sample_instant(), 0s};
    d.supports_ai = false;
    return d;
}

// The cloud part with both times present.
inline AiFeatures sample_ai_features() {
    using namespace std::chrono_literals;
    AiFeatures f;
    f.kestrino_ip = Ipv4{{192, 168, 0, 2}};
    f.is_connected_to_local_kestrino = true;
    f.tesselo_status = {.is_registered = true, .error = ""};
    f.last_image_received_by_kestrino = util::LocalDateTime{sample_instant(), -2h};
    // The extra microsecond makes the fraction visible with six digits.
    f.last_data_exchanged_with_tesselo = util::LocalDateTime{sample_instant() + 1us, 0s};
    return f;
}

}  // namespace kestrino::service::device::test
