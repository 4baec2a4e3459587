#pragma once

namespace kestrino::platform {

// The id the system gave this process.
long process_id();

}  // namespace kestrino::platform
