/*
 * Passes the calling thread's name to the system through pthreads.
 */
#include "platform/base/thread_name.hpp"

#include <pthread.h>

namespace kestrino::platform {

void set_thread_name(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace kestrino::platform
