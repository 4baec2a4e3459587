#pragma once

#include <string>

namespace ds {

// A new random (version 4) UUID in its canonical form: 36 lower-case characters. Draws from the
// system's random source; throws boost::uuids::entropy_error when that fails.
std::string new_request_id();

}  // namespace ds
