#include "service/discovery/library_log.hpp"

#include "util/debug_form.hpp"

#include <devscout/p7.hpp>

#include <utility>

namespace kestrino::service::discovery {

namespace {

spdlog::level::level_enum level_of(p7::log_level level) {
    switch (level) {
    case p7::log_level::trace: return spdlog::level::trace;
    case p7::log_level::debug: return spdlog::level::debug;
    case p7::log_level::info: return spdlog::level::info;
    case p7::log_level::warning: return spdlog::level::warn;
    case p7::log_level::error: return spdlog::level::err;
    case p7::log_level::critical: return spdlog::level::critical;
    }
    return spdlog::level::err;  // a severity this build does not know is shown rather than lost
}

}  // namespace

void route_library_log(std::shared_ptr<spdlog::logger> log) {
    p7::set_sink([log = std::move(log)](const p7::record& record) {
        const auto level = level_of(record.level);
        // The records quote addresses and texts from the network.
        if (log->should_log(level)) log->log(level, "{}", util::debug_escaped(record.message));
    });
}

}  // namespace kestrino::service::discovery
