/*
 * Checks how the process arguments, a launch URL and the environment become either a core::CliArgs
 * or a CliExit with its text, stream and status. Three tables hold the bulk of the cases:
 * kAccepted expects an exact record, kRefused a usage error with a given fragment, and kMessages
 * the whole first line of such an error. Their tests set up the environment with apply() and then
 * call cli_args_from_process_args(). The other tests cover escaping, the exit of the process
 * entry, the log line for a refused launch URL, the help and version texts, and the check of the
 * cloud URL.
 */
#include "app/command_line.hpp"

#include "service/status/app_status.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace kestrino::app {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;
using testing::HasSubstr;

// The tests clear these names before they parse, and the help test demands each of them in the
// help text. An option variable left out here could leak from the developer's shell into the
// cases.
const char* const kOptionVariables[] = {"PORT", "TESSELO_URL", "TESSELO_CERT_PATH", "COLOR",
                                        "SKIP_STORAGE_CHECK", "STORAGE_CONCURRENCY", "DEBUG_ZMQ_ADDR"};

// Every case starts from an environment without the option variables.
class CliArgsTest {
protected:
    // Clears first and sets afterwards, so that the values in env survive. It has to come before
    // cli_args_from_process_args(), which would otherwise see whatever the shell had set.
    void apply(const Env& env) {
        for (const char* name : kOptionVariables) env_.unset(name);
        for (const auto& [name, value] : env) env_.set(name, value);
    }
    test::ScopedEnv env_;
};

core::SocketAddressV4 addr(const char* ip, std::uint16_t port) {
    return {.address = boost::asio::ip::make_address_v4(ip), .port = port};
}

// The record is compared as a whole, so a field not named in expected has to come back as in a
// default CliArgs. A row with {.port = 8081} thus also checks that no other option was touched.
struct Accepted {
    // Becomes part of the test's name, so it must be unique within the table and consist of
    // letters, digits and underscores.
    const char* name;
    // The first element is the program's name, as in argv; the options start at the second.
    std::vector<std::string> args;
    Env env;
    core::CliArgs expected;
};

// The command line wins over the environment: --port 2 with PORT=1 gives 2. An empty variable
// counts as unset, so PORT="" leaves the default. The numbers include the ends of their ranges: 0
// and 65535 for the port, 18446744073709551615 (the largest 64-bit unsigned value) for the
// concurrency. In a launch URL the escapes are decoded before the value is read: %38%30 becomes 80
// and 1%32 becomes 12. Empty pairs are skipped, and what follows # is ignored, so --port=1#--color
// sets the port and leaves color off.
const Accepted kAccepted[] = {
    {"no_arguments", {"kestrino"}, {}, {}},
    {"port_long", {"kestrino", "--port", "8081"}, {}, {.port = 8081}},
    {"port_short_zero", {"kestrino", "-p", "0"}, {}, {.port = 0}},
    {"port_after_equals", {"kestrino", "--port=65535"}, {}, {.port = 65535}},
    {"port_from_env", {"kestrino"}, {{"PORT", "8090"}}, {.port = 8090}},
    {"command_line_wins_over_env", {"kestrino", "--port", "2"}, {{"PORT", "1"}}, {.port = 2}},
    {"flags_on_command_line", {"kestrino", "--color", "--skip-storage-check"}, {},
     {.color = true, .skip_storage_check = true}},
    {"flags_from_env", {"kestrino"}, {{"COLOR", "true"}, {"SKIP_STORAGE_CHECK", "false"}}, {.color = true}},
    {"flag_on_command_line_wins_over_env_false", {"kestrino", "--color"}, {{"COLOR", "false"}}, {.color = true}},
    {"empty_env_is_unset", {"kestrino"}, {{"PORT", ""}, {"COLOR", ""}}, {}},
    {"concurrency_full_range", {"kestrino", "--storage-concurrency", "18446744073709551615"}, {},
     {.storage_concurrency = 18446744073709551615ULL}},
    {"concurrency_from_env", {"kestrino"}, {{"STORAGE_CONCURRENCY", "4"}}, {.storage_concurrency = 4}},
    {"cloud_url_kept_as_written", {"kestrino", "--tesselo-url", "https://Cloud.example.com:8443/a/"}, {},
     {.tesselo_url = "https://Cloud.example.com:8443/a/"}},
    {"cloud_url_from_env", {"kestrino"}, {{"TESSELO_URL", "https://staging.example.com"}},
     {.tesselo_url = "https://staging.example.com"}},
    {"cloud_url_with_user_port_path_and_query", {"kestrino", "--tesselo-url", "https://u:p@cloud.example.com:1/x?q#f"}, {},
     {.tesselo_url = "https://u:p@cloud.example.com:1/x?q#f"}},
    {"cloud_url_ip_literal_and_highest_port", {"kestrino", "--tesselo-url", "https://[::1]:65535"}, {},
     {.tesselo_url = "https://[::1]:65535"}},
    {"cloud_url_empty_port", {"kestrino", "--tesselo-url", "https://h:/a"}, {}, {.tesselo_url = "https://h:/a"}},
    {"cert_path", {"kestrino", "--tesselo-cert-path", "/etc/ssl/extra.pem"}, {},
     {.tesselo_cert_path = "/etc/ssl/extra.pem"}},
    {"zmq_address", {"kestrino", "--debug-zmq-addr", "127.0.0.1:5558"}, {},
     {.debug_zmq_addr = addr("127.0.0.1", 5558)}},
    {"zmq_address_from_env", {"kestrino"}, {{"DEBUG_ZMQ_ADDR", "203.0.113.9:0"}},
     {.debug_zmq_addr = addr("203.0.113.9", 0)}},
    {"everything_env_at_once", {"kestrino"},
     {{"PORT", "80"},
      {"TESSELO_URL", "http://h"},
      {"TESSELO_CERT_PATH", "c.pem"},
      {"COLOR", "true"},
      {"SKIP_STORAGE_CHECK", "true"},
      {"STORAGE_CONCURRENCY", "3"},
      {"DEBUG_ZMQ_ADDR", "10.0.0.1:1"}},
     {.port = 80,
      .tesselo_url = "http://h",
      .tesselo_cert_path = "c.pem",
      .color = true,
      .skip_storage_check = true,
      .storage_concurrency = 3,
      .debug_zmq_addr = addr("10.0.0.1", 1)}},

    // Launch URLs: one argument, query pairs become the arguments.
    {"launch_port", {"kestrino", "kestrino://open?--port=9000"}, {}, {.port = 9000}},
    {"launch_prefix_only", {"kestrino", "kestrino://"}, {}, {}},
    {"launch_without_query", {"kestrino", "kestrino://open/path"}, {}, {}},
    {"launch_bare_and_empty_flags", {"kestrino", "kestrino://open?--color&--skip-storage-check="}, {},
     {.color = true, .skip_storage_check = true}},
    {"launch_percent_escapes", {"kestrino", "kestrino://open?--port=%38%30&--storage-concurrency=1%32"}, {},
     {.port = 80, .storage_concurrency = 12}},
    {"launch_fragment_ignored", {"kestrino", "kestrino://open?--port=1#--color"}, {}, {.port = 1}},
    {"launch_empty_query_before_fragment", {"kestrino", "kestrino://open?#x"}, {}, {}},
    {"launch_fragment_only", {"kestrino", "kestrino://open#--port=1"}, {}, {}},
    {"launch_empty_pairs_around_fragment", {"kestrino", "kestrino://?&&#&"}, {}, {}},
    {"launch_keeps_env", {"kestrino", "kestrino://open?--color"},
     {{"TESSELO_URL", "https://staging.example.com"}, {"PORT", "7"}},
     {.port = 7, .tesselo_url = "https://staging.example.com", .color = true}},
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name
// instead of the bytes of the struct.
void PrintTo(const Accepted& a, std::ostream* out) { *out << a.name; }

// CliArgsTest does not derive from a GoogleTest class itself, so it can be combined with
// TestWithParam here and with the plain Test in CliArgsHelp without a second Test base.
class CliArgsAccepted : public CliArgsTest, public testing::TestWithParam<Accepted> {};

TEST_P(CliArgsAccepted, BuildsTheRecord) {
    apply(GetParam().env);
    auto outcome = cli_args_from_process_args(GetParam().args);
    // The streamed text is evaluated only when the assertion fails, which is when outcome holds a
    // CliExit; otherwise std::get would throw.
    ASSERT_TRUE(std::holds_alternative<core::CliArgs>(outcome)) << std::get<CliExit>(outcome).text;
    EXPECT_EQ(std::get<core::CliArgs>(outcome), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(CliArgs, CliArgsAccepted, testing::ValuesIn(kAccepted),
                         [](const auto& i) { return std::string{i.param.name}; });

// A command line or environment that must end in a usage error. The fragment in says may stand
// anywhere in the text; the exact wording is left to kMessages.
struct Refused {
    const char* name;
    std::vector<std::string> args;
    Env env;
    const char* says;  // part of the error line
};

const Refused kRefused[] = {
    {"port_too_big", {"kestrino", "--port", "65536"}, {}, "invalid port '65536'"},
    {"port_negative", {"kestrino", "--port=-1"}, {}, "invalid port '-1'"},
    {"port_hex", {"kestrino", "--port", "0x50"}, {}, "invalid port '0x50'"},
    {"port_from_env_not_a_number", {"kestrino"}, {{"PORT", "web"}}, "invalid port 'web'"},
    {"port_without_value", {"kestrino", "--port"}, {}, "--port"},
    {"concurrency_negative", {"kestrino", "--storage-concurrency=-1"}, {}, "invalid value '-1'"},
    {"concurrency_too_big", {"kestrino", "--storage-concurrency", "18446744073709551616"}, {}, "invalid value"},
    {"zmq_three_octets", {"kestrino", "--debug-zmq-addr", "1.2.3:80"}, {}, "invalid socket address"},
    {"zmq_without_port", {"kestrino", "--debug-zmq-addr", "1.2.3.4"}, {}, "invalid socket address"},
    {"zmq_port_too_big", {"kestrino", "--debug-zmq-addr", "1.2.3.4:70000"}, {}, "invalid socket address"},
    {"zmq_host_name", {"kestrino", "--debug-zmq-addr", "localhost:5558"}, {}, "invalid socket address"},
    {"flag_env_one", {"kestrino"}, {{"COLOR", "1"}}, "invalid value '1' (use true or false)"},
    {"flag_env_yes", {"kestrino"}, {{"SKIP_STORAGE_CHECK", "yes"}}, "invalid value 'yes' (use true or false)"},
    {"flag_env_capitalised", {"kestrino"}, {{"COLOR", "True"}}, "invalid value 'True'"},
    {"flag_value_on_command_line", {"kestrino", "--color=false"}, {}, "color"},
    {"cloud_url_without_host", {"kestrino", "--tesselo-url", "data:text/plain,hi"}, {}, "URL is missing host"},
    {"cloud_url_relative", {"kestrino", "--tesselo-url", "/just/a/path"}, {}, "invalid URL '/just/a/path'"},
    {"cloud_url_invalid_utf8", {"kestrino", "--tesselo-url", "https://h\xff.example.com"}, {}, "not valid UTF-8"},
    {"cloud_url_from_env", {"kestrino"}, {{"TESSELO_URL", "mailto:a@b"}}, "URL is missing host"},
    {"cert_path_empty", {"kestrino", "--tesselo-cert-path", ""}, {}, "a path is required"},
    {"unknown_option", {"kestrino", "--verbose"}, {}, "--verbose"},
    {"plain_argument", {"kestrino", "start"}, {}, "start"},

    {"launch_after_an_option", {"kestrino", "--color", "kestrino://open?--port=1"}, {}, "kestrino://open"},
    {"launch_in_capitals", {"kestrino", "KESTRINO://open?--port=1"}, {}, "KESTRINO://open"},
    {"launch_unreadable_host", {"kestrino", "kestrino://a b/?--port=1"}, {}, "kestrino://a b/"},
    {"launch_port_without_value", {"kestrino", "kestrino://open?--port"}, {}, "--port"},
    {"launch_bad_value", {"kestrino", "kestrino://open?--port=70000"}, {}, "invalid port '70000'"},
    {"launch_empty_name", {"kestrino", "kestrino://open?=1"}, {}, "not expected"},
    {"launch_repeated_question_marks", {"kestrino", "kestrino://open?" "?--port=1"}, {}, "?--port"},
    // Any web page can open a launch URL: it must not redirect passwords, images or device traffic.
    {"launch_cloud_url", {"kestrino", "kestrino://open?--tesselo-url=https://cloud.example.net"}, {},
     "--tesselo-url is refused in a kestrino:// launch URL"},
    {"launch_cert_path", {"kestrino", "kestrino://open?--tesselo-cert-path=%2Ftmp%2Fca.pem"}, {},
     "--tesselo-cert-path is refused in a kestrino:// launch URL"},
    {"launch_zmq_address", {"kestrino", "kestrino://open?--debug-zmq-addr&198.51.100.7:5558"}, {},
     "--debug-zmq-addr is refused in a kestrino:// launch URL"},
};

void PrintTo(const Refused& r, std::ostream* out) { *out << r.name; }

class CliArgsRefused : public CliArgsTest, public testing::TestWithParam<Refused> {};

// Each refusal has to carry both the reason and the usage text, go to standard error and ask for
// status 2, in contrast to --help and --version, which use standard output and 0.
TEST_P(CliArgsRefused, IsAUsageErrorOnStandardError) {
    apply(GetParam().env);
    auto outcome = cli_args_from_process_args(GetParam().args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const auto& exit = std::get<CliExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.stream, CliExit::Stream::err);
    EXPECT_THAT(exit.text, testing::StartsWith("error: "));
    EXPECT_THAT(exit.text, HasSubstr(GetParam().says));
    // The rows all run the program as kestrino, which is why the name can be fixed here;
    // CliArgsHelp checks a different one.
    EXPECT_THAT(exit.text, HasSubstr("Usage: kestrino [OPTIONS]"));
}

INSTANTIATE_TEST_SUITE_P(CliArgs, CliArgsRefused, testing::ValuesIn(kRefused),
                         [](const auto& i) { return std::string{i.param.name}; });

// The first line of the usage error for each kind of bad value: it names where the value came
// from (the option, or the environment variable when the command line gave none) and what is wrong.
struct Message {
    const char* name;
    std::vector<std::string> args;
    Env env;
    const char* first_line;
};

// The origin is part of the message: --port 65536 is reported under --port, PORT=web under the
// environment variable PORT. The short form counts as the same option, so --port 1 -p 2 is a
// repeated --port. For a cloud URL the quoted port is all that follows the host's colon: h:1:2
// gives '1:2', and u@h:8443x/a gives '8443x', without user or path. Port 0 is refused there
// although --port accepts it. The byte 0xff in an argument appears in the message as the four
// characters \xff.
const Message kMessages[] = {
    {"port_on_command_line", {"kestrino", "--port", "65536"}, {},
     "error: --port: invalid port '65536' (0 to 65535)"},
    {"port_from_env", {"kestrino"}, {{"PORT", "web"}},
     "error: the environment variable PORT: invalid port 'web' (0 to 65535)"},
    {"port_without_value", {"kestrino", "--port"}, {}, "error: --port needs a value"},
    {"port_twice", {"kestrino", "--port", "1", "-p", "2"}, {}, "error: --port is given more than once"},
    {"flag_from_env", {"kestrino"}, {{"COLOR", "1"}},
     "error: the environment variable COLOR: invalid value '1' (use true or false)"},
    {"flag_with_value_on_command_line", {"kestrino", "--skip-storage-check=false"}, {},
     "error: --skip-storage-check takes no value (its environment variable SKIP_STORAGE_CHECK takes true or "
     "false)"},
    {"concurrency", {"kestrino", "--storage-concurrency", "-1"}, {},
     "error: --storage-concurrency: invalid value '-1' (an unsigned integer)"},
    {"concurrency_from_env", {"kestrino"}, {{"STORAGE_CONCURRENCY", "auto"}},
     "error: the environment variable STORAGE_CONCURRENCY: invalid value 'auto' (an unsigned integer)"},
    {"zmq_address_from_env", {"kestrino"}, {{"DEBUG_ZMQ_ADDR", "localhost:5558"}},
     "error: the environment variable DEBUG_ZMQ_ADDR: invalid socket address 'localhost:5558' (a.b.c.d:port)"},
    {"cloud_url_without_scheme_from_env", {"kestrino"}, {{"TESSELO_URL", "notaurl"}},
     "error: the environment variable TESSELO_URL: invalid URL 'notaurl': it has no scheme (write it as "
     "https://host)"},
    {"cloud_url_host_only", {"kestrino", "--tesselo-url", "cloud.example.com"}, {},
     "error: --tesselo-url: invalid URL 'cloud.example.com': it has no scheme (write it as https://host)"},
    {"cloud_url_relative", {"kestrino", "--tesselo-url", "/just/a/path"}, {},
     "error: --tesselo-url: invalid URL '/just/a/path': it has no scheme (write it as https://host)"},
    {"cloud_url_without_authority", {"kestrino", "--tesselo-url", "data:text/plain,hi"}, {},
     "error: --tesselo-url: invalid URL 'data:text/plain,hi': URL is missing host"},
    {"cloud_url_empty_host", {"kestrino", "--tesselo-url", "https://"}, {},
     "error: --tesselo-url: invalid URL 'https://': URL is missing host"},
    {"cloud_url_bad_escape", {"kestrino", "--tesselo-url", "https://h/%zz"}, {},
     "error: --tesselo-url: invalid URL 'https://h/%zz': a '%' must be followed by two hexadecimal digits"},
    {"cloud_url_unreadable_host", {"kestrino", "--tesselo-url", "https://[::1"}, {},
     "error: --tesselo-url: invalid URL 'https://[::1': its host or port cannot be read"},
    {"cloud_url_port_not_a_number", {"kestrino", "--tesselo-url", "https://h:x"}, {},
     "error: --tesselo-url: invalid URL 'https://h:x': its port 'x' is not a number from 1 to 65535"},
    {"cloud_url_port_after_user_not_a_number", {"kestrino", "--tesselo-url", "https://u@h:8443x/a"}, {},
     "error: --tesselo-url: invalid URL 'https://u@h:8443x/a': its port '8443x' is not a number from 1 to 65535"},
    {"cloud_url_second_port", {"kestrino", "--tesselo-url", "https://h:1:2"}, {},
     "error: --tesselo-url: invalid URL 'https://h:1:2': its port '1:2' is not a number from 1 to 65535"},
    {"cloud_url_port_zero_from_env", {"kestrino"}, {{"TESSELO_URL", "https://h:0"}},
     "error: the environment variable TESSELO_URL: invalid URL 'https://h:0': its port '0' is not a number from 1 to "
     "65535"},
    {"cloud_url_port_too_big", {"kestrino", "--tesselo-url", "https://h:65536/"}, {},
     "error: --tesselo-url: invalid URL 'https://h:65536/': its port '65536' is not a number from 1 to 65535"},
    {"cloud_url_text_after_ip_literal", {"kestrino", "--tesselo-url", "https://[::1]x"}, {},
     "error: --tesselo-url: invalid URL 'https://[::1]x': its host or port cannot be read"},
    {"cloud_url_space", {"kestrino", "--tesselo-url", "https://a b"}, {},
     "error: --tesselo-url: invalid URL 'https://a b': it holds a character that a URL cannot hold"},
    {"cloud_url_invalid_utf8", {"kestrino", "--tesselo-url", "https://h\xff"}, {},
     "error: --tesselo-url: invalid URL 'https://h\\xff': it is not valid UTF-8"},
    {"unknown_option", {"kestrino", "--verbose"}, {}, "error: The following argument was not expected: --verbose"},
};

void PrintTo(const Message& m, std::ostream* out) { *out << m.name; }

class CliArgsMessage : public CliArgsTest, public testing::TestWithParam<Message> {};

TEST_P(CliArgsMessage, SaysWhereTheValueCameFromAndWhatIsWrong) {
    apply(GetParam().env);
    auto outcome = cli_args_from_process_args(GetParam().args);
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const std::string& text = std::get<CliExit>(outcome).text;
    // Without a line break find() returns npos and substr() takes the whole text, so a message of
    // one line would be compared as well.
    EXPECT_EQ(text.substr(0, text.find('\n')), GetParam().first_line);
}

INSTANTIATE_TEST_SUITE_P(CliArgs, CliArgsMessage, testing::ValuesIn(kMessages),
                         [](const auto& i) { return std::string{i.param.name}; });

// Arguments are quoted in usage errors; a launch URL can carry any byte into them.
TEST(CliArgsUsageError, ShowsControlCharactersEscaped) {
    // This test has no fixture, so it clears the option variables itself; a bad value in one of
    // them could otherwise cause a different error.
    test::ScopedEnv env;
    for (const char* name : kOptionVariables) env.unset(name);
    // Decoded, the value holds an escape character (%1B), a carriage return (%0D), a line feed
    // (%0A) and a delete character (%7F), and each + becomes a space. Printed raw, it could wipe
    // the terminal line and write a false message in its place.
    const std::vector<std::string> args{
        "kestrino", "kestrino://open?--port=%1B[2K%0DError:+fake%0Aline%7Frest"};

    auto outcome = cli_args_from_process_args(args);

    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const std::string& text = std::get<CliExit>(outcome).text;
    EXPECT_THAT(text, HasSubstr(R"(\u{1b}[2K\rError: fake\nline\u{7f}rest)"));
    const std::string first_line = text.substr(0, text.find('\n'));
    EXPECT_THAT(first_line, testing::StartsWith("error: "));
    // The word rest follows the encoded line feed in the argument, so finding it on the first line
    // shows that the argument did not break that line.
    EXPECT_THAT(first_line, HasSubstr("rest"));
    // Line feeds are the one kind of control character allowed, as the usage text has several
    // lines. The cast matters where char is signed: bytes from 0x80 up would be negative and fail
    // the comparison with 0x20.
    for (const char c : text)
        EXPECT_TRUE(c == '\n' || (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F))
            << "raw byte " << int{c};
}

// No option takes a NUL, which only a launch URL can carry in: the process entry refuses it with
// the whole argument shown escaped on standard error, and exits with 2.
TEST(CliArgsUsageErrorDeathTest, ProcessEntryExitsWithTwoAndTheWholeMessage) {
    // In this style the child process starts the test program afresh and runs this test again up
    // to EXPECT_EXIT, so the setup below happens in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    test::ScopedEnv env;
    for (const char* name : kOptionVariables) env.unset(name);
    // The refused link also goes to the log file (tested apart): here no data folder can be made,
    // so the line goes nowhere instead of into the user's own log.
    env.set("XDG_DATA_HOME", "/dev/null/kestrino-test");
    // The value decodes to a, NUL, b, line feed, c. Text handled as a C string would end after the
    // a, so the expected message checks that the rest is still shown.
    const char* argv[] = {"kestrino", "kestrino://open?--port=a%00b%0Ac"};

    // The pattern is searched for in the child's standard error. Each doubled backslash matches a
    // single one, so the text looked for is a\0b\nc with the escapes spelled out.
    EXPECT_EXIT(parse_cli_args(2, argv), testing::ExitedWithCode(2),
                R"(invalid argument 'a\\0b\\nc': it holds a NUL)");
}

// Before logging is set up, the refusal of a link reaches the current hour's log file on its own,
// as one line, with the data and log folders made private when missing.
TEST(RefusedLaunchUrl, IsOneEscapedErrorLineInTheLogFile) {
    test::TempDir root;
    // log_refused_launch_url() is given no path and finds the data folder through this variable.
    // It points into the temporary folder, which keeps the entry out of the user's own log.
    test::ScopedEnv env{"XDG_DATA_HOME", root.path().c_str()};

    // The URL holds a line feed followed by an imitation of the log's own line prefix. Written as
    // it is, it would look like a second, genuine entry.
    log_refused_launch_url("kestrino://open?--port=1\n|2025-01-01 00:00:00| INFO forged", "invalid port '1'");

    const auto logs = root / "kestrino/data/logs";
    ASSERT_TRUE(std::filesystem::is_directory(logs));
    // The whole set of permissions is compared, so the owner must have read, write and search
    // rights, and a single bit for the group or for others fails the test.
    EXPECT_EQ(std::filesystem::status(root / "kestrino/data").permissions(), std::filesystem::perms::owner_all);
    std::string text;
    // The file's name depends on the time of the call, so the test reads whatever files are in the
    // folder and joins them. An extra entry in a second file would then spoil the match below.
    for (const auto& file : std::filesystem::directory_iterator{logs}) text += test::read_file(file.path());
    ASSERT_THAT(text, testing::EndsWith("\n"));
    text.pop_back();
    // MatchesRegex has to cover the entire text, and the pattern contains no line feed, so a
    // second line would fail it. Just the date and time are left open; the URL has to appear in
    // quotes with its line feed shown as \n.
    EXPECT_THAT(text, testing::MatchesRegex(R"(\|[-0-9]+ [:0-9]+\| ERROR Refused the launch URL )"
                                            R"("kestrino://open\?--port=1\\n\|2025-01-01 00:00:00\| INFO forged": )"
                                            R"(invalid port '1')"));
}

class CliArgsHelp : public CliArgsTest, public testing::Test {};

TEST_F(CliArgsHelp, ListsEveryOptionWithItsVariableOnStandardOutput) {
    apply({});
    auto outcome = cli_args_from_process_args(std::vector<std::string>{"kestrino", "--help"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const auto& exit = std::get<CliExit>(outcome);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.stream, CliExit::Stream::out);
    // These are descriptions, not option names, so rewording the help of one of these options
    // means changing this list as well.
    for (const char* text :
         {"Web service port", "Tesselo website URL", "Tesselo certificate path", "Enable ANSI colors",
          "Max concurrency for the storage service. 0 = auto",
          "ZMQ address to connect to for testing purposes", "-h,--help"})
        EXPECT_THAT(exit.text, HasSubstr(text));
    for (const char* variable : kOptionVariables) EXPECT_THAT(exit.text, HasSubstr(variable));
}

// What a newcomer looks for: the defaults, what each flag does and the other variables the hub
// reads.
TEST_F(CliArgsHelp, NamesTheDefaultsAndTheOtherEnvironmentVariables) {
    apply({});
    auto outcome = cli_args_from_process_args(std::vector<std::string>{"kestrino", "--help"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const std::string& help = std::get<CliExit>(outcome).text;
    // Built from core::default_tesselo_url(), so the help is held to the default that the program
    // really uses and not to a copy of it.
    const std::string cloud_default = "--tesselo-url <URL>=" + std::string{core::default_tesselo_url()};
    // A default stands after the equals sign, such as 8080 for the port. The names from
    // KESTRINO_LOG onwards are variables without an option of their own, which is why they are not
    // in kOptionVariables.
    for (const std::string& text :
         {std::string{"--port <PORT>=8080"}, std::string{"--version"}, std::string{"--storage-concurrency <N>=0"},
          cloud_default, std::string{"KESTRINO_LOG"}, std::string{"KESTRINO_WIRED_INTERFACES"},
          std::string{"KESTRINO_ZMQ_TEST_ENDPOINT"}, std::string{"https_proxy"}, std::string{"XDG_DATA_HOME"},
          std::string{"XDG_CACHE_HOME"}, std::string{"TMPDIR"}, std::string{"the two flags take true or false"}})
        EXPECT_THAT(help, HasSubstr(text));
    // The flag stops saving images; its help must not suggest that saving goes on unchecked.
    EXPECT_THAT(help, HasSubstr("Stop saving images (the disk counts as full)"));
    EXPECT_THAT(help, testing::Not(HasSubstr("Whether to skip the storage limit check")));
}

TEST_F(CliArgsHelp, VersionIsTheOneTheStatusReports) {
    apply({{"PORT", "web"}});  // like --help, it needs no valid value elsewhere
    auto outcome = cli_args_from_process_args(std::vector<std::string>{"/usr/local/bin/kestrino", "--version"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    const auto& exit = std::get<CliExit>(outcome);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.stream, CliExit::Stream::out);
    // The program was called by its full path, yet the output has the bare name. The comparison is
    // exact, so the text has to be one line closed by a line feed, with nothing about the bad
    // PORT.
    EXPECT_EQ(exit.text, "kestrino " + std::string{service::status::kVersion} + "\n");
}

// The same PORT value is refused in kRefused when no help is asked for, so -h has to be settled
// before the values are judged. The usage line takes the last part of the path:
// /opt/hub/bin/kestrino-hub is shown as kestrino-hub.
TEST_F(CliArgsHelp, WinsOverABadEnvironmentValueAndNamesTheProgramAsCalled) {
    apply({{"PORT", "web"}});
    auto outcome = cli_args_from_process_args(std::vector<std::string>{"/opt/hub/bin/kestrino-hub", "-h"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(outcome));
    EXPECT_EQ(std::get<CliExit>(outcome).status, 0);
    EXPECT_THAT(std::get<CliExit>(outcome).text, HasSubstr("Usage: kestrino-hub [OPTIONS]"));
}

TEST(TesseloUrl, DefaultIsAnHttpsUrlWithAHostAndNoPath) {
    const auto checked = validate_tesselo_url(core::default_tesselo_url());
    ASSERT_TRUE(checked.has_value());
    EXPECT_THAT(*checked, testing::StartsWith("https://"));
    EXPECT_THAT(checked->substr(8), testing::Not(HasSubstr("/")));
}

// Characters a URL cannot hold made the URL parser assert (found by fuzzing); they never reach it.
TEST(TesseloUrl, RefusesCharactersOutsideTheUrlSyntax) {
    using namespace std::string_literals;
    // The s suffix keeps the two zero bytes of the second text; as a plain literal it would be cut
    // off at the first. Some characters are refused for their place and not as such: [ is fine
    // around an IP literal but not after the scheme's colon or in a path, and ? and # may not
    // directly follow that colon.
    const std::vector<std::string> texts{"h: x",         "h:\x13\0\0e. a/"s, "https://a\tb",
                                         "https://host/\x7f", "https:`",           "https://h/{x}",
                                         "https:[",           "https://h/[x]",     "https:?",
                                         "https:#"};
    for (const auto& text : texts) {
        const auto checked = validate_tesselo_url(text);
        // Has to be an ASSERT, because the next line reads error(), which is there only when the
        // check refused the text. The streamed text tells which entry was let through.
        ASSERT_FALSE(checked.has_value()) << text;
        EXPECT_EQ(checked.error().message(), "it holds a character that a URL cannot hold");
    }
}

}  // namespace
}  // namespace kestrino::app
