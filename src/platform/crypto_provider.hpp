#pragma once

#include "util/error.hpp"

namespace kestrino::platform {

// Sets up the TLS library once for the whole process, before any TLS client exists. A second call
// fails with "Failed to install crypto provider", as does a library that cannot initialise (then
// with the library's reason as the cause).
util::Result<void> install_crypto_provider();

}  // namespace kestrino::platform
