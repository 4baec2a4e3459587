#pragma once

#include "logger/log_filter.hpp"

#include <spdlog/sinks/sink.h>

#include <memory>
#include <vector>

namespace kestrino::logger {

// The one sink every logger holds: applies the filter by the logger's name (its target) and hands
// each passing event to every output, which formats it in its own way.
class FilterSink final : public spdlog::sinks::sink {
public:
    FilterSink(LogFilter filter, std::vector<spdlog::sink_ptr> outputs)
        : filter_{std::move(filter)}, outputs_{std::move(outputs)} {}

    void log(const spdlog::details::log_msg& msg) override;
    void flush() override;
    // Each output keeps the line format it was built with.
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    const LogFilter& filter() const noexcept { return filter_; }

private:
    const LogFilter filter_;
    const std::vector<spdlog::sink_ptr> outputs_;
};

}  // namespace kestrino::logger
