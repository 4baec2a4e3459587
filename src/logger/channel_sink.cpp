/*
 * Formats each log event into one line of text and sends it, repaired to valid UTF-8, to the queue
 * the log viewer reads.
 */
#include "logger/channel_sink.hpp"

#include "util/utf8.hpp"

namespace kestrino::logger {

void log_channel_write(const LogLineSender& sender, std::string_view bytes) {
    if (bytes.empty()) return;
    sender.send(util::to_valid_utf8(bytes));
}

void LogChannelSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    log_channel_write(sender_, std::string_view{line.data(), line.size()});
}

}  // namespace kestrino::logger
