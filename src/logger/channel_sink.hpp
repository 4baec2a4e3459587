#pragma once

#include "logger/log_channel.hpp"

#include <spdlog/sinks/base_sink.h>

#include <mutex>
#include <string_view>

namespace kestrino::logger {

// Sends one formatted line on the log-line channel: nothing for empty bytes, invalid UTF-8
// replaced by U+FFFD, and a closed channel silently drops the line.
void log_channel_write(const LogLineSender& sender, std::string_view bytes);

// The log viewer's output: every line goes on the log-line channel, without colour codes.
class LogChannelSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    LogChannelSink(LogLineSender sender, std::unique_ptr<spdlog::formatter> formatter)
        : base_sink{std::move(formatter)}, sender_{std::move(sender)} {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override {}

private:
    LogLineSender sender_;
};

}  // namespace kestrino::logger
