#include "platform/process.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace kestrino::platform {

long process_id() { return static_cast<long>(::getpid()); }

bool process_exists(long pid) {
    // kill() reads 0 and negative numbers as process groups, or as every process.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    // Signal 0 only asks; a process of another user answers "not permitted" but runs.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace kestrino::platform
