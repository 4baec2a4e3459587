#include "platform/process.hpp"

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

namespace kestrino::platform {

long process_id() { return static_cast<long>(::getpid()); }

bool process_exists(long pid) {
    // kill() reads 0 and negative numbers as process groups, or as every process.
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    // Signal 0 only asks; a process of another user answers "not permitted" but runs.
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void ignore_broken_pipe() { ::signal(SIGPIPE, SIG_IGN); }

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace kestrino::platform
