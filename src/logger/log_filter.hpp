#pragma once

#include <spdlog/common.h>

#include <string>
#include <string_view>
#include <vector>

namespace kestrino::logger {

// Every logger of the hub's own code has a target below this one ("kestrino::service::config").
inline constexpr std::string_view kOwnTarget = "kestrino";

// One filter rule: events of `target` and the targets below it ("a::b" is below "a") pass from
// `level` up. An empty target matches every target.
struct LogDirective {
    std::string target;
    spdlog::level::level_enum level = spdlog::level::trace;

    friend bool operator==(const LogDirective&, const LogDirective&) = default;
};

// Which events reach the log, from a comma-separated list of directives: "target=level", a bare
// level (for every target) or a bare target (every level). Levels: trace, debug, info, warn,
// error, off. Without a valid directive every target logs errors only. The hub's own target always
// logs from debug up; a directive for exactly "kestrino" is replaced, more specific ones stay.
class LogFilter {
public:
    struct Parsed;
    static Parsed parse(std::string_view text);

    // The level of the most specific directive matching `target`; off when none matches.
    spdlog::level::level_enum level_for(std::string_view target) const;
    bool enabled(std::string_view target, spdlog::level::level_enum level) const {
        return level >= level_for(target);
    }

    const std::vector<LogDirective>& directives() const noexcept { return directives_; }

private:
    std::vector<LogDirective> directives_;
};

struct LogFilter::Parsed {
    LogFilter filter;
    std::vector<std::string> warnings;  // one per skipped directive
};

}  // namespace kestrino::logger
