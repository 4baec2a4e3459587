/*
 * Writes formatted log lines to one file per UTC hour and switches files when an event's own time
 * reaches the next hour. The first file is opened before the sink exists, so an unusable folder is
 * reported to the caller of open. sink_it_ changes next_hour_ and fd_ without a lock of its own,
 * because base_sink calls it with its mutex held.
 */
#include "logger/hourly_file_sink.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string_view>


namespace kestrino::logger {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The result is strictly later than t: both 08:00:00 and 08:59:59 give 09:00:00.
system_clock::time_point start_of_next_hour(system_clock::time_point t) { return floor<hours>(t) + hours{1}; }

// Appending keeps whole lines intact when two hubs write the same hour's file.
util::Result<platform::UniqueFd> open_for_append(const fs::path& file) {
    return platform::open_file(file, platform::OpenFor::append, 0666);
}

}  // namespace

std::string hourly_log_file_name(system_clock::time_point t) {
    const auto hour = floor<hours>(t);
    const year_month_day ymd{floor<days>(hour)};
    // Hours since that day's midnight: 08:41 was floored to 08:00, which leaves 8, printed as 08.
    const auto h = (hour - floor<days>(hour)).count();
    return fmt::format("{:04}-{:02}-{:02}-{:02}.log", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), h);
}

util::Result<std::shared_ptr<HourlyFileSink>> HourlyFileSink::open(fs::path dir, system_clock::time_point now,
                                                                   std::unique_ptr<spdlog::formatter> formatter) {
    const fs::path file = dir / hourly_log_file_name(now);
    auto fd = open_for_append(file);
    if (!fd) {
        if (auto created = platform::create_dirs_private(dir); !created)
            return std::move(created.error()).context("failed to create log directory");
        fd = open_for_append(file);
        if (!fd) return std::move(fd.error()).context("failed to create initial log file");
    }
    // The same `now` named the file and sets next_hour_, so descriptor and switching time agree on
    // the hour.
    return std::make_shared<HourlyFileSink>(std::move(dir), std::move(*fd), now, std::move(formatter));
}

HourlyFileSink::HourlyFileSink(fs::path dir, platform::UniqueFd fd, system_clock::time_point now,
                               std::unique_ptr<spdlog::formatter> formatter)
    : base_sink{std::move(formatter)}, dir_{std::move(dir)}, fd_{std::move(fd)}, next_hour_{start_of_next_hour(now)} {}

HourlyFileSink::~HourlyFileSink() = default;

void HourlyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    // An event stamped before the current hour, such as one delayed in another thread, does not
    // switch back; its line goes to the file now open. After several quiet hours one switch is
    // enough, since the new limit comes from the event's time.
    if (msg.time >= next_hour_) {
        // Advanced first, so a file that cannot be created is reported once per hour, not per line.
        next_hour_ = start_of_next_hour(msg.time);
        auto fd = open_for_append(dir_ / hourly_log_file_name(msg.time));
        if (!fd)
            fmt::print(stderr, "Couldn't create writer for logs: {}\n", fd.error().message());
        else
            fd_ = std::move(*fd);
    }
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A failed write is not reported anywhere; the other outputs still get the line.
    (void)platform::write_all(fd_.get(), std::string_view{line.data(), line.size()});
}

}  // namespace kestrino::logger
