/*
 * Collects log records in memory by installing its own sink. A mutex guards the list, so records
 * may arrive from another thread while a test reads it.
 */
#pragma once

#include <devscout/p7.hpp>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace ds::test {

// Captures what the library delivers to its log while alive; the previous sink comes back after.
class P7Capture {
public:
    // Owns copies of the texts, so a line outlives the record.
    struct Line {
        p7::log_level level;
        std::string file;
        std::string function;
        std::string message;
    };

    P7Capture()
        : previous_{p7::set_sink([this](const p7::record& r) {
              const std::lock_guard lock{mutex_};
              lines_.push_back(
                  {r.level, std::string{r.file}, std::string{r.function}, std::string{r.message}});
          })} {}
    ~P7Capture() { p7::set_sink(std::move(previous_)); }
    // Not copyable, since the installed sink holds this object's address.
    P7Capture(const P7Capture&) = delete;
    P7Capture& operator=(const P7Capture&) = delete;

    std::vector<Line> lines() const {
        const std::lock_guard lock{mutex_};
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    // Declared last, so the mutex and list exist before the sink is installed.
    p7::sink previous_;
};

}  // namespace ds::test
