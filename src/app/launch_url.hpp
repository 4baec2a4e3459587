#pragma once

#include "app/command_line.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::app {

inline constexpr std::string_view kLaunchUrlPrefix = "kestrino://";

// The argument list that a launch URL stands for: `program`, then for each pair of the query, in
// order, its key and, when not empty, its value (form-decoded, invalid UTF-8 replaced). Scheme,
// host and path are not used. Empty when `url` does not read as a URL.
std::optional<std::vector<std::string>> launch_url_arguments(std::string_view program, std::string_view url);

struct ExpandedArgs {
    std::vector<std::string> args;
    ArgsOrigin origin = ArgsOrigin::command_line;
};

// A process started with exactly one argument that begins with "kestrino://" (case-sensitive)
// runs with the arguments of that URL. Any other list, or a URL that does not read, is returned
// unchanged, and the parser then refuses the URL as an unexpected argument.
ExpandedArgs apply_launch_url_rule(std::span<const std::string> args);

// Whether the process was started as a launcher starts it for a link: with exactly one argument,
// which begins with "kestrino://".
bool started_from_launch_url(std::span<const std::string> args);

}  // namespace kestrino::app
