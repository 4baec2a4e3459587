#pragma once

#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The command-line record of the application. It sits below the services, which read it; the
// parsing of the command line and launch URL stays with the application (app/command_line.hpp).
namespace kestrino::core {

// An IPv4 address with a port, written "a.b.c.d:port".
struct SocketAddressV4 {
    boost::asio::ip::address_v4 address{};
    std::uint16_t port = 0;

    std::string to_string() const;
    friend bool operator==(const SocketAddressV4&, const SocketAddressV4&) = default;
};

// The cloud website used when neither the option nor its environment variable names one. Set at
// build time (CMake cache variable KESTRINO_TESSELO_URL).
std::string_view default_tesselo_url() noexcept;

// The command-line record; built once at start and never changed.
struct CliArgs {
    std::optional<std::uint16_t> port{};
    std::string tesselo_url{default_tesselo_url()};
    std::optional<std::filesystem::path> tesselo_cert_path{};
    bool color = false;
    bool skip_storage_check = false;
    std::uint64_t storage_concurrency = 0;  // 0: the storage service chooses
    std::optional<SocketAddressV4> debug_zmq_addr{};

    friend bool operator==(const CliArgs&, const CliArgs&) = default;
};

}  // namespace kestrino::core
