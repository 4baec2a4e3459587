#pragma once

#include <spdlog/formatter.h>

#include <chrono>
#include <memory>
#include <string>

namespace kestrino::logger {

enum class Colour { none, ansi };

// Formats one log line: "|2025-03-04 09:15:02|  INFO message\n". The time is shown at a fixed
// offset from UTC, the local one when logging was set up; colour codes only with Colour::ansi.
class LineFormatter final : public spdlog::formatter {
public:
    LineFormatter(Colour colour, std::chrono::seconds utc_offset) : colour_{colour}, utc_offset_{utc_offset} {}

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
    std::unique_ptr<spdlog::formatter> clone() const override;

private:
    Colour colour_;
    std::chrono::seconds utc_offset_;
};

// "YYYY-MM-DD hh:mm:ss" of a time taken as UTC.
std::string civil_time_text(std::chrono::system_clock::time_point t);

}  // namespace kestrino::logger
