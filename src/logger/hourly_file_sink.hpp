#pragma once

#include "platform/fs.hpp"
#include "util/error.hpp"

#include <spdlog/sinks/base_sink.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace kestrino::logger {

// "2025-03-04-08.log": the UTC date and hour of `t`.
std::string hourly_log_file_name(std::chrono::system_clock::time_point t);

// Appends every line to the file of its UTC hour in one folder, so hours without events leave no
// file. Log files are never deleted.
class HourlyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Opens (appending, creating when missing) the file of the hour of `now`; when that fails,
    // creates `dir` with its missing parents and tries once more. Errors: "failed to create log
    // directory" or "failed to create initial log file", the system error as cause.
    static util::Result<std::shared_ptr<HourlyFileSink>> open(std::filesystem::path dir,
                                                              std::chrono::system_clock::time_point now,
                                                              std::unique_ptr<spdlog::formatter> formatter);

    // Takes ownership of `fd`, the open file of the hour of `now`.
    HourlyFileSink(std::filesystem::path dir, platform::UniqueFd fd, std::chrono::system_clock::time_point now,
                   std::unique_ptr<spdlog::formatter> formatter);
    ~HourlyFileSink() override;
    HourlyFileSink(const HourlyFileSink&) = delete;
    HourlyFileSink& operator=(const HourlyFileSink&) = delete;

protected:
    // The line's own time decides its hour. When a new hour's file cannot be created, the failure
    // goes to standard error and lines keep going to the previous file until the next hour.
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    std::filesystem::path dir_;
    platform::UniqueFd fd_;
    std::chrono::system_clock::time_point next_hour_;
};

}  // namespace kestrino::logger
