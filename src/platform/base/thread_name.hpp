#pragma once

namespace kestrino::platform {

// Names the calling thread for debuggers, `top -H` and crash reports; the system keeps at most 15
// characters of it.
void set_thread_name(const char* name);

}  // namespace kestrino::platform
