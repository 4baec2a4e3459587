#pragma once

namespace kestrino::platform {

// The id the system gave this process.
long process_id();

// Whether a process (or thread) with the id `pid` runs now, of any user. Never true for what is no
// process's id (0 and below, or too large).
bool process_exists(long pid);

// From now on a write to a pipe or socket that has no reader fails with EPIPE instead of ending the
// process (SIGPIPE is ignored), in the whole process. Programs the hub starts get the default back.
void ignore_broken_pipe();

// How many processors this process may run on (at least 1): fewer than the machine has when it is
// pinned to some (taskset, a container's cpuset), which std::thread::hardware_concurrency ignores.
unsigned usable_cores();

}  // namespace kestrino::platform
