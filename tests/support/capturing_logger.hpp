#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <ostream>
#include <string>

namespace kestrino::test {

// A logger for `target` whose lines, formatted by `pattern`, collect in `out`.
inline std::shared_ptr<spdlog::logger> capturing_logger(std::ostream& out, std::string target,
                                                        const std::string& pattern = "%l %v") {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
    sink->set_pattern(pattern);
    auto logger = std::make_shared<spdlog::logger>(std::move(target), std::move(sink));
    logger->set_level(spdlog::level::trace);
    return logger;
}

}  // namespace kestrino::test
