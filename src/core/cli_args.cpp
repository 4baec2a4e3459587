/*
 * Formats a socket address as text and hands out the website URL that the build compiles in.
 */
#include "core/cli_args.hpp"

#include <fmt/format.h>

#ifndef KESTRINO_TESSELO_URL
#error "KESTRINO_TESSELO_URL is set by the build"
#endif

namespace kestrino::core {

std::string SocketAddressV4::to_string() const { return fmt::format("{}:{}", address.to_string(), port); }

std::string_view default_tesselo_url() noexcept { return KESTRINO_TESSELO_URL; }

}  // namespace kestrino::core
