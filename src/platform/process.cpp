#include "platform/process.hpp"

#include <pthread.h>
#include <unistd.h>

namespace kestrino::platform {

long process_id() { return static_cast<long>(::getpid()); }

void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace kestrino::platform
