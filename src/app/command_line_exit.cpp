/*
 * Turns the parsed command line into either a record for the caller or the end of the process. The
 * outcome's text is printed first; only then is a refused launch URL also written to the log file,
 * through a logger built for that single line.
 */
#include "app/command_line.hpp"

#include "app/launch_url.hpp"
#include "core/app_paths.hpp"
#include "logger/hourly_file_sink.hpp"
#include "logger/line_formatter.hpp"
#include "util/debug_form.hpp"
#include "util/local_datetime.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace kestrino::app {

namespace {

// The first line of a usage error's text, without its "error: ".
std::string_view usage_error_reason(std::string_view text) {
    // Without a line break find gives npos and the whole text is kept. "error: bad port\n\nUsage"
    // becomes "bad port". The result is a view into the caller's text, which must outlive it.
    text = text.substr(0, text.find('\n'));
    if (text.starts_with("error: ")) text.remove_prefix(7);
    return text;
}

}  // namespace

core::CliArgs parse_cli_args(int argc, const char* const* argv) {
    const std::vector<std::string> args(argv, argv + argc);
    auto outcome = cli_args_from_process_args(args);
    if (auto* record = std::get_if<core::CliArgs>(&outcome)) return std::move(*record);
    const auto& exit = std::get<CliExit>(outcome);
    std::FILE* stream = exit.stream == CliExit::Stream::out ? stdout : stderr;
    std::fwrite(exit.text.data(), 1, exit.text.size(), stream);
    std::fflush(stream);
    // Help and version end with status 0 and are not logged. `args` still holds the arguments as
    // received, so the log shows the link itself and not the options read from it.
    if (exit.status != 0 && started_from_launch_url(args))
        log_refused_launch_url(args[1], usage_error_reason(exit.text));
    std::exit(exit.status);
}

void log_refused_launch_url(std::string_view url, std::string_view reason) {
    const auto paths = core::app_paths_new();
    if (!paths) return;
    const auto now = std::chrono::system_clock::now();
    const auto offset = util::local_utc_offset(std::chrono::floor<std::chrono::seconds>(now));
    auto file = logger::HourlyFileSink::open(paths->logs_dir, now,
                                             std::make_unique<logger::LineFormatter>(logger::Colour::none, offset));
    if (!file) return;
    spdlog::logger log{"kestrino::main", std::move(*file)};
    // Any web page can open a link: its text is escaped, so it cannot break or fake a line.
    log.error("Refused the launch URL {}: {}", util::debug_quoted(url), reason);
}

}  // namespace kestrino::app
