#pragma once

#include "service/config/config_file.hpp"
#include "support/capturing_logger.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sys/resource.h>

#include <csignal>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

namespace kestrino::service::config {

// Lets failed expectations print the record as the file's text instead of its bytes.
inline void PrintTo(const AppConfig& c, std::ostream* os) {
    auto text = app_config_to_text(c);
    *os << (text ? *text : std::string{"<unprintable>"});
}

namespace test {

// A logger named like the service's, whose lines ("<level> <message>") collect in a string.
class CapturedLog {
public:
    CapturedLog() : logger_{kestrino::test::capturing_logger(lines_, "kestrino::service::config")} {}
    const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }
    // Read it once the code under test has stopped logging.
    std::string lines() const { return lines_.str(); }

private:
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> logger_;
};

// Limits the size of files this process may write, so that a write stops partway as on a full
// disk; the signal that the limit raises is ignored so that the write fails with EFBIG instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

}  // namespace test
}  // namespace kestrino::service::config
