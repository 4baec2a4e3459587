#pragma once

#include "core/cli_args.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kestrino::app {

// Where an argument list came from. Any web page can open a launch URL, so the options that
// redirect the user's password, images or device traffic are refused from one.
enum class ArgsOrigin { command_line, launch_url };

// How the process ends instead of running: the help text (status 0, standard output) or a usage
// error (status 2, standard error).
struct CliExit {
    enum class Stream { out, err };
    int status = 0;
    std::string text;
    Stream stream = Stream::out;
};

using CliOutcome = std::variant<core::CliArgs, CliExit>;

// Parses an argument list (program name first) against the options, their environment variables
// and their defaults. Never prints and never ends the process.
CliOutcome cli_args_parse_from(std::span<const std::string> args,
                               ArgsOrigin origin = ArgsOrigin::command_line);

// Applies the launch URL rule to the process arguments, then parses them.
CliOutcome cli_args_from_process_args(std::span<const std::string> args);

// The process entry's form: returns the record, or prints the help text or the usage error and
// ends the process with status 0 or 2. A refused launch URL is also logged
// (log_refused_launch_url).
core::CliArgs parse_cli_args(int argc, const char* const* argv);

// A launcher shows neither standard output nor standard error: the refusal of a link also goes,
// as one ERROR line, to the hourly log file, where the user finds the hub's other lines. Logging
// is not set up yet: this opens the log folder itself (creating it and the data folder, private,
// when missing). Without a usable log folder the line is dropped; standard error has it anyway.
void log_refused_launch_url(std::string_view url, std::string_view reason);

// The value check of --tesselo-url: an absolute URI with a host, returned exactly as written, or
// the reason it is refused.
util::Result<std::string> validate_tesselo_url(std::string_view value);

}  // namespace kestrino::app
