#pragma once

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrino::test {

// The id of a process that has just ended (and been reaped): no process has it until the system
// hands it out again, which takes a full round of ids.
inline pid_t ended_process_id() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

}  // namespace kestrino::test
