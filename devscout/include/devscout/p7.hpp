#pragma once

// The one call of the outside logging library that devscout makes, with a small implementation
// of our own: each delivered line goes to a replaceable sink. The default sink writes one line
// per message to standard output (standard error from `error` up).

#include <cstdint>
#include <functional>
#include <string_view>

#include <devscout/export.hpp>

namespace p7 {

enum class log_level : std::uint8_t {
    trace = 0,
    debug = 1,
    info = 2,
    warning = 3,
    error = 4,
    critical = 5,
};

// One delivered message; the views live only for the duration of the sink call.
struct record {
    log_level level;
    std::uint16_t line;
    std::string_view file;
    std::string_view function;
    std::string_view message;
};

using sink = std::function<void(const record&)>;

// Writes `message` to standard output, or to standard error from `error` up.
DEVSCOUT_EXPORT void default_sink(const record& message);

// Replaces the sink and returns the previous one; an empty sink discards every message. Waits for
// a delivery in progress, so the old sink is not called after this returns.
DEVSCOUT_EXPORT sink set_sink(sink replacement);

// Formats `format` printf-style with the arguments and hands the result to the sink. Returns
// false when the format fails or the sink is empty. The sink runs under a lock, so lines of
// concurrent callers never interleave; it must not deliver itself.
DEVSCOUT_EXPORT bool deliver(log_level level, std::uint16_t line, const char* file,
                             const char* function, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

}  // namespace p7
