/*
 * Turns a log event into one line of text: the time between bars, the level in five columns, the
 * message and a newline. The event's time is shifted by the stored offset and then split into date
 * and time as if it were UTC, so no time zone is looked up per line. A clone gets the same colour
 * choice and offset, so it prints alike.
 */
#include "logger/line_formatter.hpp"

#include <fmt/format.h>

#include <iterator>
#include <string_view>

namespace kestrino::logger {

namespace {

namespace ansi {
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kPurple = "\x1b[35m";
constexpr std::string_view kBlue = "\x1b[34m";
constexpr std::string_view kGreen = "\x1b[32m";
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kRed = "\x1b[31m";
}  // namespace ansi

// Both views point at string literals, so a returned style stays valid without owning anything.
struct LevelStyle {
    std::string_view text;  // right-aligned in five columns
    std::string_view colour;
};

// Five levels are shown; spdlog's critical counts as an error.
LevelStyle level_style(spdlog::level::level_enum level) {
    switch (level) {
    case spdlog::level::trace: return {"TRACE", ansi::kPurple};
    case spdlog::level::debug: return {"DEBUG", ansi::kBlue};
    case spdlog::level::info: return {" INFO", ansi::kGreen};
    case spdlog::level::warn: return {" WARN", ansi::kYellow};
    default: return {"ERROR", ansi::kRed};
    }
}

void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

}  // namespace

std::string civil_time_text(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // Rounds down, where a cast would round toward zero: half a second before 1970 must give
    // 23:59:59 of the day before, not 00:00:00.
    const auto secs = floor<seconds>(t);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss hms{secs - day};
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count());
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    const bool colour = colour_ == Colour::ansi;
    const auto style = level_style(msg.level);
    // With an offset of 3600 seconds, 23:30:00 UTC becomes 00:30:00 and the date moves on too.
    const auto stamp = civil_time_text(msg.time + utc_offset_);

    // Each coloured part ends with its own reset, so the message keeps the terminal's normal look.
    if (colour) append(dest, ansi::kDim);
    fmt::format_to(std::back_inserter(dest), "|{}|", stamp);
    if (colour) append(dest, ansi::kReset);
    append(dest, " ");
    if (colour) append(dest, style.colour);
    append(dest, style.text);
    if (colour) append(dest, ansi::kReset);
    append(dest, " ");
    append(dest, std::string_view{msg.payload.data(), msg.payload.size()});
    append(dest, "\n");
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const {
    return std::make_unique<LineFormatter>(colour_, utc_offset_);
}

}  // namespace kestrino::logger
