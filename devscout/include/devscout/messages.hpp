#pragma once

// The six messages of the discovery protocol as plain values. They do no input or output and
// know nothing of the network; the setters of addresses and of a configuration result refuse
// values a device could not use, with std::invalid_argument.

#include <devscout/export.hpp>
#include <devscout/event.hpp>
#include <devscout/sdk_types.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace ds {

class DEVSCOUT_EXPORT discovery_request : public event {
public:
    discovery_request();

    bool operator==(const discovery_request& other) const;
};

// A device's description of itself.
class DEVSCOUT_EXPORT discovery_response : public event {
public:
    discovery_response();

    std::string mac() const;
    std::string hardware_version() const;
    std::string device_type() const;
    std::string device_url() const;
    std::string serial_number() const;
    std::string article_number() const;
    std::string device_firmware() const;
    std::string user_defined_name() const;
    std::string manufacture_date() const;
    std::string manufacturer() const;
    std::string nic_name() const;
    std::string ip() const;
    std::string mask() const;
    std::string gateway() const;
    bool authentication() const;
    sdk::messages::ai_gateway_status ai_gateway_status() const;
    sdk::system::network_method_type network_method() const;
    DeviceAdministrationFbbApi::DeviceState state() const;
    std::int64_t status_value() const;
    std::vector<std::string> info_messages() const;
    std::uint32_t capability() const;
    // True when every bit of `flag` is set in the mask.
    bool capability(sdk::system::capabilities flag) const;

    // Throws std::invalid_argument "Invalid MAC address" unless the text is a MAC address.
    void set_mac(const std::string& mac);
    void set_hardware_version(const std::string& hardware_version);
    void set_device_type(const std::string& device_type);
    void set_device_url(const std::string& device_url);
    void set_serial_number(const std::string& serial_number);
    void set_article_number(const std::string& article_number);
    void set_device_firmware(const std::string& device_firmware);
    void set_user_defined_name(const std::string& user_defined_name);
    void set_manufacture_date(const std::string& manufacture_date);
    void set_manufacturer(const std::string& manufacturer);
    void set_nic_name(const std::string& nic_name);
    // The three address setters throw std::invalid_argument "Invalid IP address" unless the
    // whole text is a dotted IPv4 address.
    void set_ip(const std::string& ip);
    void set_mask(const std::string& mask);
    void set_gateway(const std::string& gateway);
    void set_authentication(bool authentication);
    void set_ai_gateway_status(const sdk::messages::ai_gateway_status& status);
    void set_network_method(const sdk::system::network_method_type& method);
    void set_state(const DeviceAdministrationFbbApi::DeviceState& state);
    void set_status_value(std::int64_t value);
    void set_capability(std::uint32_t mask);
    // Sets or clears the highest bit of `flag`; the other bits stay. A flag of 0 changes nothing.
    void set_capability(const sdk::system::capabilities& flag, bool enabled);
    void append_info_message(const std::string& message);

    // Compares everything but manufacture_date, nic_name and ai_gateway_status.
    bool operator==(const discovery_response& other) const;

private:
    std::string mac_{"00:11:22:33:44:55"};
    std::string hardware_version_;
    std::string device_type_;
    std::string device_url_;
    std::string serial_number_;
    std::string article_number_;
    std::string device_firmware_;
    std::string user_defined_name_;
    std::string manufacture_date_;
    std::string manufacturer_;
    std::string nic_name_;
    std::string ip_{"0.0.0.0"};
    std::string mask_{"0.0.0.0"};
    std::string gateway_{"0.0.0.0"};
    bool authentication_ = false;
    sdk::messages::ai_gateway_status ai_gateway_status_;
    sdk::system::network_method_type network_method_ = sdk::system::network_method_type::UNKNOWN;
    DeviceAdministrationFbbApi::DeviceState state_ =
        DeviceAdministrationFbbApi::DeviceState_UNKNOWN;
    std::int64_t status_value_ = 0;
    std::vector<std::string> info_messages_;
    std::uint32_t capability_ = 0;
};

// New network settings for one device. A new request holds empty addresses; the setters refuse
// them, so only a filled request can be decoded again.
class DEVSCOUT_EXPORT configuration_request : public event {
public:
    configuration_request();

    std::string article_number() const;
    std::string serial_number() const;
    std::string nic_name() const;
    std::string ip() const;
    std::string mask() const;
    std::string gateway() const;
    std::string user_defined_name() const;
    std::string username() const;
    std::string password() const;
    sdk::system::network_method_type network_method() const;

    void set_article_number(const std::string& article_number);
    void set_serial_number(const std::string& serial_number);
    void set_nic_name(const std::string& nic_name);
    // Throw std::invalid_argument "Invalid IP address" unless the text is a dotted IPv4 address.
    void set_ip(const std::string& ip);
    void set_mask(const std::string& mask);
    void set_gateway(const std::string& gateway);
    void set_user_defined_name(const std::string& user_defined_name);
    void set_username(const std::string& username);
    void set_password(const std::string& password);
    void set_network_method(const sdk::system::network_method_type& method);

    // Compares everything but the credentials.
    bool operator==(const configuration_request& other) const;

private:
    std::string article_number_;
    std::string serial_number_;
    std::string nic_name_;
    std::string ip_;
    std::string mask_;
    std::string gateway_;
    std::string user_defined_name_;
    std::string username_;
    std::string password_;
    sdk::system::network_method_type network_method_ = sdk::system::network_method_type::UNKNOWN;
};

// A device's answer to a configuration request.
class DEVSCOUT_EXPORT configuration_response : public event {
public:
    configuration_response();

    std::string article_number() const;
    std::string serial_number() const;
    sdk::system::operation_result result() const;

    void set_article_number(const std::string& article_number);
    void set_serial_number(const std::string& serial_number);
    // Throws std::invalid_argument "Invalid parameter" for a value outside the enumeration.
    void set_result(const sdk::system::operation_result& result);

    bool operator==(const configuration_response& other) const;

private:
    std::string article_number_;
    std::string serial_number_;
    sdk::system::operation_result result_ = sdk::system::operation_result::ACCEPTED;
};

// Asks one device to identify itself.
class DEVSCOUT_EXPORT localize_request : public event {
public:
    localize_request();

    std::string article_number() const;
    std::string serial_number() const;
    std::string username() const;
    std::string password() const;

    void set_article_number(const std::string& article_number);
    void set_serial_number(const std::string& serial_number);
    void set_username(const std::string& username);
    void set_password(const std::string& password);

    // Compares everything but the credentials.
    bool operator==(const localize_request& other) const;

private:
    std::string article_number_;
    std::string serial_number_;
    std::string username_;
    std::string password_;
};

// A device's answer to a localize request.
class DEVSCOUT_EXPORT localize_response : public event {
public:
    localize_response();

    std::string article_number() const;
    std::string serial_number() const;
    sdk::system::operation_result result() const;

    void set_article_number(const std::string& article_number);
    void set_serial_number(const std::string& serial_number);
    // Stores any value, also one outside the enumeration.
    void set_result(const sdk::system::operation_result& result);

    bool operator==(const localize_response& other) const;

private:
    std::string article_number_;
    std::string serial_number_;
    sdk::system::operation_result result_ = sdk::system::operation_result::UNKNOWN;
};

}  // namespace ds
