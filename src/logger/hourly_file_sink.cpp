#include "logger/hourly_file_sink.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace kestrino::logger {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

system_clock::time_point start_of_next_hour(system_clock::time_point t) { return floor<hours>(t) + hours{1}; }

// O_APPEND keeps whole lines intact when two hubs write the same hour's file.
int open_for_append(const fs::path& file) {
    return ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

}  // namespace

std::string hourly_log_file_name(system_clock::time_point t) {
    const auto hour = floor<hours>(t);
    const year_month_day ymd{floor<days>(hour)};
    const auto h = (hour - floor<days>(hour)).count();
    return fmt::format("{:04}-{:02}-{:02}-{:02}.log", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                       static_cast<unsigned>(ymd.day()), h);
}

util::Result<std::shared_ptr<HourlyFileSink>> HourlyFileSink::open(fs::path dir, system_clock::time_point now,
                                                                   std::unique_ptr<spdlog::formatter> formatter) {
    const fs::path file = dir / hourly_log_file_name(now);
    int fd = open_for_append(file);
    if (fd < 0) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return util::Error::from_system(ec).context("failed to create log directory");
        fd = open_for_append(file);
        if (fd < 0) return util::Error::from_errno(errno).context("failed to create initial log file");
    }
    return std::make_shared<HourlyFileSink>(std::move(dir), fd, now, std::move(formatter));
}

HourlyFileSink::HourlyFileSink(fs::path dir, int fd, system_clock::time_point now,
                               std::unique_ptr<spdlog::formatter> formatter)
    : base_sink{std::move(formatter)}, dir_{std::move(dir)}, fd_{fd}, next_hour_{start_of_next_hour(now)} {}

HourlyFileSink::~HourlyFileSink() { ::close(fd_); }

void HourlyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
    if (msg.time >= next_hour_) {
        // Advanced first, so a file that cannot be created is reported once per hour, not per line.
        next_hour_ = start_of_next_hour(msg.time);
        const int fd = open_for_append(dir_ / hourly_log_file_name(msg.time));
        if (fd < 0) {
            fmt::print(stderr, "Couldn't create writer for logs: {}\n", std::generic_category().message(errno));
        } else {
            ::close(fd_);
            fd_ = fd;
        }
    }
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    // A failed write is not reported anywhere; the other outputs still get the line.
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const auto n = ::write(fd_, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace kestrino::logger
