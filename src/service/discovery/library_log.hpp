#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string_view>

namespace kestrino::service::discovery {

// The log target of the discovery library's own records.
inline constexpr std::string_view kLibraryLogTarget = "devscout";

// Hands every record the discovery library logs (what it sent, what it dropped) to `log` at the
// matching level, in place of the library's own console output, so that the log filter governs
// them like any other library's. Process-wide: it replaces the library's one sink.
void route_library_log(std::shared_ptr<spdlog::logger> log);

}  // namespace kestrino::service::discovery
