#include "service/tesselo/upload/amqp_settings.hpp"

#include "util/percent_decode.hpp"
#include "util/url_text.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <charconv>
#include <cstdio>
#include <memory>

namespace kestrino::service::tesselo::upload {

namespace {

util::Error parse_error(std::string cause) { return util::Error{"Failed to parse AMQP URL", {std::move(cause)}}; }

// The file must hold at least one PEM certificate and nothing unreadable.
util::Result<void> check_pem_file(const std::filesystem::path& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file{std::fopen(path.c_str(), "rb"), &std::fclose};
    auto fail = [](std::string cause) {
        return util::Error{"Failed to create TLS adaptor for AMQP", {std::move(cause)}};
    };
    if (!file) return fail(util::Error::from_errno().chain());
    int count = 0;
    while (X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
        X509_free(cert);
        ++count;
    }
    if (count == 0) return fail("no PEM certificate in the file");
    return {};
}

}  // namespace

util::Result<std::optional<AmqpSettings>> amqp_settings_from_connection_string(
    std::string_view connection_string, const std::optional<std::filesystem::path>& cert_path) {
    if (connection_string.empty()) return std::optional<AmqpSettings>{};
    if (!util::is_url_text(connection_string))
        return parse_error("a character that a URL cannot hold");
    auto parsed = boost::urls::parse_uri(connection_string);
    if (!parsed) return parse_error(parsed.error().message());
    const boost::urls::url_view url = *parsed;
    if (!url.has_authority() || !url.has_userinfo()) return util::Error{"Missing user from AMQP URL"};

    AmqpSettings settings;
    auto& args = settings.open_args;
    // An IPv6 literal without its brackets: the connect adds them back to its "host:port" text.
    args.server_name = url.host_address();
    args.host = args.server_name;
    if (cert_path) {
        if (auto checked = check_pem_file(*cert_path); !checked) return checked.error();
        args.ca_file = *cert_path;
    }

    const auto scheme = url.scheme();
    if (scheme != "amqp" && scheme != "amqps") return parse_error("the scheme is neither amqp nor amqps");
    if (url.has_port()) {
        args.port = url.port_number();
        if (args.port == 0) return parse_error("bad port");
    } else {
        args.port = scheme == "amqps" ? 5671 : 5672;
    }
    if (args.host.empty()) return parse_error("missing host");
    args.user = url.user();
    // Every message carries the user name as its user-id, an AMQP short string: a longer name could
    // never be published.
    if (args.user.size() > 255) return parse_error("the user name is longer than 255 bytes");
    args.password = url.has_password() ? url.password() : std::string{"guest"};
    auto path = url.path();
    // After an authority a path begins with "/"; Boost.URL 1.81 lets "h@" end the host at the "@".
    if (!path.empty() && path.front() != '/') return parse_error("the path does not begin with '/'");
    if (path.empty() || path == "/") {
        args.vhost.assign(1, '/');  // GCC 12 at -O2 warns wrongly on assigning the literal
    } else {
        args.vhost = path.substr(1);
    }
    args.heartbeat = 60;
    for (const auto& [name, encoded] : util::query_pieces(url.encoded_query())) {
        if (!encoded || util::percent_decode(name, true) != "heartbeat") continue;
        const auto text = util::percent_decode(*encoded, true);
        unsigned value = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc{} && end == text.data() + text.size() && value <= 65535) {
            args.heartbeat = static_cast<std::uint16_t>(value);
        }
    }
    settings.user = url.user();
    return std::optional<AmqpSettings>{std::move(settings)};
}

}  // namespace kestrino::service::tesselo::upload
