#include "app/command_line.hpp"

#include "app/app.hpp"
#include "app/launch_url.hpp"
#include "logger/logger.hpp"
#include "platform/network_adapters.hpp"
#include "service/status/app_status.hpp"
#include "service/web/web_service.hpp"
#include "util/debug_form.hpp"
#include "util/percent_decode.hpp"
#include "util/url_text.hpp"
#include "util/utf8.hpp"

#include <CLI/CLI.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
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

// The reason a value is refused, or an empty text when it is accepted.
using ValueCheck = std::string (*)(const std::string&);

std::string check_port(const std::string& v) {
    return parse_port(v) ? std::string{} : fmt::format("invalid port '{}' (0 to 65535)", v);
}

std::string check_tesselo_url(const std::string& v) {
    auto checked = validate_tesselo_url(v);
    return checked ? std::string{} : fmt::format("invalid URL '{}': {}", v, checked.error().message());
}

std::string check_path(const std::string& v) { return v.empty() ? std::string{"a path is required"} : std::string{}; }

// A flag's value in its environment variable; on the command line a flag takes none.
std::string check_flag(const std::string& v) {
    return v == kTrue || v == kFalse ? std::string{} : fmt::format("invalid value '{}' (use true or false)", v);
}

std::string check_unsigned(const std::string& v) {
    return parse_decimal(v) ? std::string{} : fmt::format("invalid value '{}' (an unsigned integer)", v);
}

std::string check_socket_address(const std::string& v) {
    return parse_socket_address_v4(v) ? std::string{}
                                      : fmt::format("invalid socket address '{}' (a.b.c.d:port)", v);
}

// Below the options in the help: how the variables of the options count, and what else is read.
constexpr std::string_view kEnvironmentHelp =
    "An option that the command line does not give is read from its environment variable (Env:),\n"
    "where the two flags take true or false. The hub also reads:\n"
    "  {:<28}the log filter: comma-separated target=level, level or target\n"
    "  {:<28}  (e.g. {}=devscout=trace)\n"
    "  {:<28}further interfaces, comma-separated, that count as wired Ethernet\n"
    "  {:<28}1: the device socket also connects to tcp://127.0.0.1:5559 (tests)\n"
    "  {:<28}the proxy of the cloud connections\n"
    "  {}\n"
    "  {:<28}the folders of the data, the models and the run's temporary folder\n";

std::string environment_help() {
    return fmt::format(fmt::runtime(kEnvironmentHelp), logger::kFilterEnvVar, "", logger::kFilterEnvVar,
                       platform::kWiredInterfacesVariable, kZmqTestEndpointVariable, "https_proxy",
                       "XDG_DATA_HOME, XDG_CACHE_HOME, TMPDIR", "");
}

// The options as given (text), checked and converted once parsing has succeeded. CLI11 reads the
// command line only; the environment variables are read here afterwards, so that a refused value
// names the variable it came from.
struct Command {
    // One option with its value as given, its environment variable and its check.
    struct Entry {
        CLI::Option* option = nullptr;
        std::string* value = nullptr;
        const char* variable = nullptr;
        ValueCheck check = nullptr;
        // Any web page can open a launch URL: it must not redirect the user's password, images
        // or device traffic.
        bool refused_in_launch_url = false;
    };

    CLI::App app{"", "kestrino"};
    std::string port, tesselo_url, tesselo_cert_path, color, skip_storage_check, storage_concurrency,
        debug_zmq_addr;
    std::vector<Entry> entries;

    Command() {
        app.get_formatter()->column_width(44);
        app.set_version_flag("--version", std::string{service::status::kVersion}, "Print the version and exit");
        add_option("-p,--port", port, "PORT", check_port,
                   "Web service port; when it is taken, the system picks one",
                   fmt::format("<PORT>={}", service::web::kDefaultPort));
        add_option("--tesselo-url", tesselo_url, "TESSELO_URL", check_tesselo_url, "Tesselo website URL",
                   fmt::format("<URL>={}", core::default_tesselo_url()));
        entries.back().refused_in_launch_url = true;
        add_option("--tesselo-cert-path", tesselo_cert_path, "TESSELO_CERT_PATH", check_path,
                   "Tesselo certificate path", "<PATH>");
        entries.back().refused_in_launch_url = true;
        add_flag("--color", color, "COLOR", "Enable ANSI colors");
        add_flag("--skip-storage-check", skip_storage_check, "SKIP_STORAGE_CHECK",
                 "Stop saving images (the disk counts as full)");
        add_option("--storage-concurrency", storage_concurrency, "STORAGE_CONCURRENCY", check_unsigned,
                   "Max concurrency for the storage service. 0 = auto", "<N>=0");
        add_option("--debug-zmq-addr", debug_zmq_addr, "DEBUG_ZMQ_ADDR", check_socket_address,
                   "ZMQ address to connect to for testing purposes", "<IP:PORT>");
        entries.back().refused_in_launch_url = true;
        app.footer(environment_help());
    }

    // `shown` is the help's text after the names: the value's form and its default.
    void add_option(const char* names, std::string& value, const char* variable, ValueCheck check,
                    const std::string& description, const std::string& shown) {
        auto* option = app.add_option(names, value, description)
                           ->option_text(fmt::format("{} (Env:{})", shown, variable))
                           ->check(CLI::Validator{[check](std::string& v) { return check(v); }, ""});
        entries.push_back({option, &value, variable, check});
    }

    void add_flag(const char* name, std::string& value, const char* variable, const std::string& description) {
        auto* option = app.add_flag(name, value, description)
                           ->option_text(fmt::format("(Env:{})", variable))
                           ->disable_flag_override();
        entries.push_back({option, &value, variable, check_flag});
    }

    const Entry* entry_of(const CLI::Option* option) const {
        for (const auto& e : entries)
            if (e.option == option) return &e;
        return nullptr;
    }

    // The variable of each option that the command line did not give; an empty one counts as
    // unset. Returns the reason of the first refused value.
    std::optional<std::string> apply_environment() {
        for (const auto& e : entries) {
            if (e.option->count() > 0) continue;
            const char* given = std::getenv(e.variable);
            if (given == nullptr || *given == '\0') continue;
            if (auto reason = e.check(given); !reason.empty())
                return fmt::format("the environment variable {}: {}", e.variable, reason);
            *e.value = given;
        }
        return std::nullopt;
    }

    // CLI11's texts for a missing, repeated or unwanted value, in plain words; its others as they
    // are. The texts begin with the option's name.
    std::string reason_of(const CLI::ParseError& e) const {
        const std::string_view what = e.what();
        for (const auto& entry : entries) {
            const std::string name = entry.option->get_name();
            if (what.starts_with(name + ": ") && what.ends_with(" missing")) return name + " needs a value";
            if (what.starts_with(name + ": At Most ")) return name + " is given more than once";
            if (what.starts_with(entry.option->get_single_name() + " was given a disallowed flag override"))
                return fmt::format("{} takes no value (its environment variable {} takes true or false)", name,
                                   entry.variable);
        }
        return std::string{what};
    }

    // Only reached after every check has passed; an option that is neither given nor in its
    // variable is empty (no check accepts an empty value).
    core::CliArgs record() const {
        core::CliArgs out;
        if (!port.empty()) out.port = parse_port(port);
        if (!tesselo_url.empty()) out.tesselo_url = tesselo_url;
        if (!tesselo_cert_path.empty()) out.tesselo_cert_path = std::filesystem::path{tesselo_cert_path};
        out.color = color == kTrue;
        out.skip_storage_check = skip_storage_check == kTrue;
        if (!storage_concurrency.empty()) out.storage_concurrency = *parse_decimal(storage_concurrency);
        if (!debug_zmq_addr.empty()) out.debug_zmq_addr = parse_socket_address_v4(debug_zmq_addr);
        return out;
    }

    CliExit help() const { return CliExit{.status = 0, .text = app.help(), .stream = CliExit::Stream::out}; }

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

// RFC 3986: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
bool has_scheme(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!is_alpha(text[0])) return false;
    return std::all_of(text.begin() + 1, text.begin() + static_cast<std::ptrdiff_t>(colon), [&](char c) {
        return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

bool has_bad_percent_escape(std::string_view text) {
    for (std::size_t i = text.find('%'); i != std::string_view::npos; i = text.find('%', i + 1)) {
        if (i + 2 >= text.size() || util::hex_digit_value(text[i + 1]) < 0 || util::hex_digit_value(text[i + 2]) < 0)
            return true;
    }
    return false;
}

// What the authority of a URL with a scheme and an authority holds after its host: nothing, or
// ":" and the port as written. The authority is cut as RFC 3986 does, from "//" to the first "/",
// "?" or "#": Boost.URL's reader takes text right after the host for a path ("https://h:x" as the
// host "h", an empty port and the path "x"), which no client can reach.
std::string_view after_host(std::string_view url) {
    auto authority = url.substr(url.find(':') + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    const auto host_end = authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':');
    return host_end >= authority.size() ? std::string_view{} : authority.substr(host_end);
}

}  // namespace

util::Result<std::string> validate_tesselo_url(std::string_view value) {
    // The URI reader's own reasons ("need more", "mismatch") tell a user nothing: each refusal
    // says what is wrong in words.
    if (!util::is_valid_utf8(value)) return util::Error{"it is not valid UTF-8"};
    if (!has_scheme(value)) return util::Error{"it has no scheme (write it as https://host)"};
    if (!util::is_url_text(value)) return util::Error{"it holds a character that a URL cannot hold"};
    if (has_bad_percent_escape(value)) return util::Error{"a '%' must be followed by two hexadecimal digits"};
    const auto uri = boost::urls::parse_uri(value);
    if (!uri) return util::Error{"its host or port cannot be read"};
    if (!uri->has_authority() || uri->encoded_host().empty()) return util::Error{"URL is missing host"};
    const auto after = after_host(value);
    if (!after.empty() && after.front() != ':') return util::Error{"its host or port cannot be read"};
    // An empty port stands for the scheme's own; port 0 reaches nothing.
    if (after.size() > 1) {
        const auto port = after.substr(1);
        if (const auto number = parse_port(port); !number || *number == 0)
            return util::Error{fmt::format("its port '{}' is not a number from 1 to 65535", port)};
    }
    return util::Result<std::string>{boost::system::in_place_value, value};
}

CliOutcome cli_args_parse_from(std::span<const std::string> args, ArgsOrigin origin) {
    Command cmd;
    if (!args.empty())
        cmd.app.name(util::debug_escaped(std::filesystem::path{args.front()}.filename().string()));

    if (origin == ArgsOrigin::launch_url) {
        for (const auto& arg : args.subspan(std::min<std::size_t>(1, args.size()))) {
            if (!arg.starts_with("--")) continue;
            const auto* entry = cmd.entry_of(cmd.app.get_option_no_throw(arg.substr(0, arg.find('='))));
            if (entry != nullptr && entry->refused_in_launch_url)
                return cmd.usage_error(fmt::format(
                    "{} is refused in a kestrino:// launch URL, which any web page can open; give it on "
                    "the command line or in {} instead",
                    entry->option->get_name(), entry->variable));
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
        return cmd.help();
    } catch (const CLI::CallForVersion& e) {
        return CliExit{.status = 0, .text = fmt::format("kestrino {}\n", e.what()), .stream = CliExit::Stream::out};
    } catch (const CLI::ParseError& e) {
        // Help wins over a bad value, as a user asking for help expects.
        if (cmd.app.get_help_ptr()->count() > 0) return cmd.help();
        return cmd.usage_error(cmd.reason_of(e));
    }
    if (auto refused = cmd.apply_environment()) return cmd.usage_error(*refused);
    return cmd.record();
}

CliOutcome cli_args_from_process_args(std::span<const std::string> args) {
    auto expanded = apply_launch_url_rule(args);
    return cli_args_parse_from(expanded.args, expanded.origin);
}

}  // namespace kestrino::app
