#pragma once

namespace kestrino::platform {

// The id the system gave this process.
long process_id();

// Names the calling thread for debuggers and process lists; the system may cut the name short.
void set_thread_name(const char* name);

}  // namespace kestrino::platform
