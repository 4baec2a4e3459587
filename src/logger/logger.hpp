#pragma once

#include "core/cli_args.hpp"
#include "logger/filter_sink.hpp"
#include "logger/hourly_file_sink.hpp"
#include "logger/line_formatter.hpp"
#include "logger/log_channel.hpp"
#include "logger/log_filter.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace kestrino::logger {

// The environment variable holding the log filter directives (see LogFilter), e.g.
// KESTRINO_LOG=kestrino::service=trace,warn
inline constexpr const char* kFilterEnvVar = "KESTRINO_LOG";

// The three outputs of every log line.
struct LogOutputs {
    std::FILE* console = stdout;
    Colour console_colour = Colour::none;  // only the console is ever coloured
    LogLineSender channel;
    std::shared_ptr<HourlyFileSink> file;  // null when the log folder could not be set up
    std::chrono::seconds utc_offset{0};
};

// The sink that logger_init installs: the filter in front of the console, the channel and the file.
std::shared_ptr<FilterSink> make_log_sink(LogFilter filter, LogOutputs outputs);

// Installs logging for the whole process, once, before anything logs: the filter from
// KESTRINO_LOG, standard output (coloured when args.color), the log-line channel and the hourly
// file in `logs_dir`. Without a usable log folder it says so on standard output and logs to the
// other two. The install lives in spdlog's registry, the one process-wide piece of state: the
// default logger (target "kestrino") holds the sink that every logger from get() shares. Loggers
// handed out earlier are moved over to it. A second call throws std::logic_error.
void logger_init(const core::CliArgs& args, const std::filesystem::path& logs_dir, LogLineSender sender);

// The logger of `target` (by convention "kestrino::<folder>::<name>" for the hub's own code): one
// per target, sharing the installed sink and filter. Before logger_init it writes to standard
// output only. Safe from any thread.
std::shared_ptr<spdlog::logger> get(std::string_view target);

}  // namespace kestrino::logger
