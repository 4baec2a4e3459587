#include "app/command_line.hpp"

#include "app/launch_url.hpp"
#include "util/debug_form.hpp"
#include "util/url_text.hpp"
#include "util/utf8.hpp"

#include <CLI/CLI.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace kestrino::app {

namespace {

constexpr std::string_view kTrue = "true";
constexpr std::string_view kFalse = "false";

// Digits only: no sign, no base prefix, no spaces.
std::optional<std::uint64_t> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    const auto value = parse_decimal(text);
    if (!value || *value > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

std::optional<core::SocketAddressV4> parse_socket_address_v4(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    boost::system::error_code ec;
    // inet_pton's reading: exactly four decimal octets, no leading zeros.
    const auto address = boost::asio::ip::make_address_v4(std::string{text.substr(0, colon)}, ec);
    if (ec) return std::nullopt;
    return core::SocketAddressV4{.address = address, .port = *port};
}

// A check that refuses a value with `reason(value)` when `accept(value)` is false.
template <class Accept, class Reason>
CLI::Validator value_check(Accept accept, Reason reason) {
    return CLI::Validator{[accept, reason](std::string& value) -> std::string {
                              return accept(value) ? std::string{} : reason(value);
                          },
                          ""};
}

// The options as given (text), checked by CLI11 and converted once parsing has succeeded.
struct Command {
    CLI::App app{"", "kestrino"};
    std::string port, tesselo_url, tesselo_cert_path, color, skip_storage_check, storage_concurrency,
        debug_zmq_addr;
    CLI::Option* port_opt = nullptr;
    CLI::Option* tesselo_url_opt = nullptr;
    CLI::Option* tesselo_cert_path_opt = nullptr;
    CLI::Option* debug_zmq_addr_opt = nullptr;
    CLI::Option* storage_concurrency_opt = nullptr;

    Command() {
        app.get_formatter()->column_width(44);
        const auto flag_value = value_check(
            [](const std::string& v) { return v == kTrue || v == kFalse; },
            [](const std::string& v) { return fmt::format("invalid value '{}' (use true or false)", v); });

        port_opt = app.add_option("-p,--port", port, "Web service port")
                       ->envname("PORT")
                       ->type_name("<PORT>")
                       ->check(value_check([](const std::string& v) { return parse_port(v).has_value(); },
                                           [](const std::string& v) {
                                               return fmt::format("invalid port '{}' (0 to 65535)", v);
                                           }));
        tesselo_url_opt = app.add_option("--tesselo-url", tesselo_url, "Tesselo website URL")
                              ->envname("TESSELO_URL")
                              ->type_name("<URL>")
                              ->default_str(std::string{core::default_tesselo_url()})
                              ->check(CLI::Validator{[](std::string& v) -> std::string {
                                                         auto r = validate_tesselo_url(v);
                                                         if (r) return {};
                                                         return fmt::format("invalid URL '{}': {}", v,
                                                                            r.error().message());
                                                     },
                                                     ""});
        tesselo_cert_path_opt =
            app.add_option("--tesselo-cert-path", tesselo_cert_path, "Tesselo certificate path")
                ->envname("TESSELO_CERT_PATH")
                ->type_name("<PATH>")
                ->check(value_check([](const std::string& v) { return !v.empty(); },
                                    [](const std::string&) { return std::string{"a path is required"}; }));
        app.add_flag("--color", color, "Enable ANSI colors")
            ->envname("COLOR")
            ->disable_flag_override()
            ->check(flag_value);
        app.add_flag("--skip-storage-check", skip_storage_check, "Whether to skip the storage limit check")
            ->envname("SKIP_STORAGE_CHECK")
            ->disable_flag_override()
            ->check(flag_value);
        storage_concurrency_opt =
            app.add_option("--storage-concurrency", storage_concurrency,
                           "Max concurrency for the storage service. 0 = auto")
                ->envname("STORAGE_CONCURRENCY")
                ->type_name("<N>")
                ->default_str("0")
                ->check(value_check([](const std::string& v) { return parse_decimal(v).has_value(); },
                                    [](const std::string& v) {
                                        return fmt::format("invalid value '{}' (an unsigned integer)", v);
                                    }));
        debug_zmq_addr_opt =
            app.add_option("--debug-zmq-addr", debug_zmq_addr, "ZMQ address to connect to for testing purposes")
                ->envname("DEBUG_ZMQ_ADDR")
                ->type_name("<IP:PORT>")
                ->check(value_check([](const std::string& v) { return parse_socket_address_v4(v).has_value(); },
                                    [](const std::string& v) {
                                        return fmt::format("invalid socket address '{}' (a.b.c.d:port)", v);
                                    }));
    }

    bool redirects_user_data(const CLI::Option* opt) const {
        return opt == tesselo_url_opt || opt == tesselo_cert_path_opt || opt == debug_zmq_addr_opt;
    }

    // Only reached after every check has passed.
    core::CliArgs record() const {
        core::CliArgs out;
        if (port_opt->count() > 0) out.port = parse_port(port);
        if (tesselo_url_opt->count() > 0) out.tesselo_url = tesselo_url;
        if (tesselo_cert_path_opt->count() > 0) out.tesselo_cert_path = std::filesystem::path{tesselo_cert_path};
        out.color = color == kTrue;
        out.skip_storage_check = skip_storage_check == kTrue;
        if (storage_concurrency_opt->count() > 0) out.storage_concurrency = *parse_decimal(storage_concurrency);
        if (debug_zmq_addr_opt->count() > 0) out.debug_zmq_addr = parse_socket_address_v4(debug_zmq_addr);
        return out;
    }

    // The message quotes arguments, which a launch URL from any web page can fill with escape
    // sequences, line breaks or NULs: they are shown escaped, never raw.
    CliExit usage_error(std::string_view what) const {
        return CliExit{
            .status = 2,
            .text = fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n",
                                util::debug_escaped(what), CLI::Formatter{}.make_usage(&app, app.get_name())),
            .stream = CliExit::Stream::err,
        };
    }
};

}  // namespace

util::Result<std::string> validate_tesselo_url(std::string_view value) {
    if (!util::is_valid_utf8(value)) return util::Error{"invalid UTF-8"};
    if (!util::is_url_text(value)) return util::Error{"invalid character"};
    const auto uri = boost::urls::parse_uri(value);
    if (!uri) return util::Error{uri.error().message()};
    if (!uri->has_authority() || uri->encoded_host().empty()) return util::Error{"URL is missing host"};
    return util::Result<std::string>{boost::system::in_place_value, value};
}

CliOutcome cli_args_parse_from(std::span<const std::string> args, ArgsOrigin origin) {
    Command cmd;
    if (!args.empty())
        cmd.app.name(util::debug_escaped(std::filesystem::path{args.front()}.filename().string()));

    if (origin == ArgsOrigin::launch_url) {
        for (const auto& arg : args.subspan(std::min<std::size_t>(1, args.size()))) {
            if (!arg.starts_with("--")) continue;
            const auto* opt = cmd.app.get_option_no_throw(arg.substr(0, arg.find('=')));
            if (opt != nullptr && cmd.redirects_user_data(opt))
                return cmd.usage_error(fmt::format(
                    "{} is refused in a kestrino:// launch URL, which any web page can open; give it on "
                    "the command line or in {} instead",
                    opt->get_name(), opt->get_envname()));
        }
    }

    // The operating system passes no NUL inside an argument, but a launch URL can decode one. No
    // option takes it, and the parser's messages would end at it: refuse it here, shown in full.
    for (const auto& arg : args.subspan(std::min<std::size_t>(1, args.size()))) {
        if (arg.find('\0') != std::string::npos)
            return cmd.usage_error(fmt::format("invalid argument '{}': it holds a NUL character", arg));
    }

    // CLI11 takes the arguments without the program name, last one first.
    std::vector<std::string> reversed;
    if (!args.empty()) reversed.assign(args.rbegin(), args.rend() - 1);
    try {
        cmd.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return CliExit{.status = 0, .text = cmd.app.help(), .stream = CliExit::Stream::out};
    } catch (const CLI::ParseError& e) {
        // Help wins over a bad value, as a user asking for help expects.
        if (cmd.app.get_help_ptr()->count() > 0)
            return CliExit{.status = 0, .text = cmd.app.help(), .stream = CliExit::Stream::out};
        return cmd.usage_error(e.what());
    }
    return cmd.record();
}

CliOutcome cli_args_from_process_args(std::span<const std::string> args) {
    auto expanded = apply_launch_url_rule(args);
    return cli_args_parse_from(expanded.args, expanded.origin);
}

core::CliArgs parse_cli_args(int argc, const char* const* argv) {
    const std::vector<std::string> args(argv, argv + argc);
    auto outcome = cli_args_from_process_args(args);
    if (auto* record = std::get_if<core::CliArgs>(&outcome)) return std::move(*record);
    const auto& exit = std::get<CliExit>(outcome);
    std::FILE* stream = exit.stream == CliExit::Stream::out ? stdout : stderr;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    std::exit(exit.status);
}

}  // namespace kestrino::app
