#include "logger/filter_sink.hpp"

#include <exception>

namespace kestrino::logger {

void FilterSink::log(const spdlog::details::log_msg& msg) {
    const std::string_view target{msg.logger_name.data(), msg.logger_name.size()};
    if (!filter_.enabled(target, msg.level)) return;
    for (const auto& out : outputs_) {
        // An output that fails must not keep the line from the others, and there is nowhere
        // sensible to report it.
        try {
            out->log(msg);
        } catch (const std::exception&) {
        }
    }
}

void FilterSink::flush() {
    for (const auto& out : outputs_) {
        try {
            out->flush();
        } catch (const std::exception&) {
        }
    }
}

}  // namespace kestrino::logger
