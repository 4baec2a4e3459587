// Feeds arbitrary argument lists and launch URLs to the command-line parser. Any web page can
// open a kestrino:// link, so the launch URL is outside input. Beyond crashes and sanitizer
// findings it checks that every outcome is a record, the help or version text or a usage error,
// and that a usage error never carries a raw control character to the terminal.
//
// Input: a first byte whose lowest bit picks the form. Set: the rest follows "kestrino://" as the
// one argument. Clear: the rest is the argument list, split at NUL bytes (which no process
// argument can hold).

#include "core/cli_args.hpp"
#include "app/launch_url.hpp"
#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

constexpr std::size_t kMaxInput = 4096;

std::vector<std::string> argument_list(std::string_view input) {
    std::vector<std::string> args{"kestrino"};
    if (input.empty()) return args;
    if ((static_cast<unsigned char>(input.front()) & 1U) != 0) {
        args.push_back(std::string{kestrino::app::kLaunchUrlPrefix}.append(input.substr(1)));
        return args;
    }
    input.remove_prefix(1);
    while (!input.empty()) {
        const auto end = input.find('\0');
        args.emplace_back(input.substr(0, end));
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    return args;
}

void check_launch_url(const std::vector<std::string>& args) {
    if (args.size() != 2) return;
    const auto converted = kestrino::app::launch_url_arguments(args[0], args[1]);
    if (!converted) return;
    if (converted->empty() || converted->front() != args[0]) __builtin_trap();
    for (std::size_t i = 1; i < converted->size(); ++i)
        if (!kestrino::util::is_valid_utf8((*converted)[i])) __builtin_trap();
}

void check_outcome(const kestrino::app::CliOutcome& outcome) {
    using kestrino::app::CliExit;
    const auto* exit = std::get_if<CliExit>(&outcome);
    if (exit == nullptr) return;
    if (exit->status == 0) {
        if (exit->stream != CliExit::Stream::out) __builtin_trap();
        return;
    }
    if (exit->status != 2 || exit->stream != CliExit::Stream::err) __builtin_trap();
    if (!std::string_view{exit->text}.starts_with("error: ")) __builtin_trap();
    for (const char c : exit->text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\n') || byte == 0x7F) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    // The options' environment variables would make runs depend on the shell.
    for (const char* name : {"PORT", "TESSELO_URL", "TESSELO_CERT_PATH", "COLOR", "SKIP_STORAGE_CHECK",
                             "STORAGE_CONCURRENCY", "DEBUG_ZMQ_ADDR"})
        ::unsetenv(name);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return -1;  // keep such inputs out of the corpus
    const auto args = argument_list({reinterpret_cast<const char*>(data), size});
    check_launch_url(args);
    check_outcome(kestrino::app::cli_args_from_process_args(args));
    return 0;
}
