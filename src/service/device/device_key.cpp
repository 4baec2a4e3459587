#include "service/device/device_key.hpp"

namespace kestrino::service::device {

OwnedDeviceKey owned_device_key_from(DeviceKey key) {
    return {std::string{key.article_number}, std::string{key.serial_number}};
}

std::string device_id_from_key(std::string_view article_number, std::string_view serial_number) {
    std::string id;
    id.reserve(article_number.size() + 1 + serial_number.size());
    id.append(article_number).append("_").append(serial_number);
    return id;
}

namespace {

// The bytes that the application/x-www-form-urlencoded serialisation leaves as they are.
bool is_form_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

void append_form_encoded(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : text) {
        if (c == ' ') {
            out += '+';
        } else if (is_form_safe(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
}

void append_pair(std::string& query, std::string_view name, std::string_view value) {
    if (!query.empty()) query += '&';
    append_form_encoded(query, name);
    query += '=';
    append_form_encoded(query, value);
}

}  // namespace

void append_device_key_query(std::string& query, DeviceKey key) {
    append_pair(query, "articleNumber", key.article_number);
    append_pair(query, "serialNumber", key.serial_number);
}

}  // namespace kestrino::service::device
