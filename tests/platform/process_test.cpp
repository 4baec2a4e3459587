#include "platform/process.hpp"

#include "support/ended_process.hpp"

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

namespace kestrino::platform {
namespace {

TEST(ProcessExists, TellsRunningProcessesFromEndedOnesAndNonIds) {
    EXPECT_TRUE(process_exists(process_id()));
    EXPECT_TRUE(process_exists(1)) << "a process of another user, or one we may not signal, still runs";

    EXPECT_FALSE(process_exists(test::ended_process_id()));

    // kill() reads these as a process group or every process; none is a process's id.
    for (long not_an_id : {0L, -1L, -2L, 1L << 40}) EXPECT_FALSE(process_exists(not_an_id)) << not_an_id;
}

// `kestrino | head -1`: once the reader has gone, writes to standard output must fail without
// ending the process.
TEST(BrokenPipe, AWriteWithoutAReaderFailsInsteadOfEndingTheProcess) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ignore_broken_pipe();
        const bool failed = ::write(fds[1], "line\n", 5) < 0 && errno == EPIPE;
        ::_exit(failed ? 0 : 3);
    }
    ::close(fds[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Pinned to fewer processors than the machine has (taskset, a container's cpuset), the process may
// use only those: the hub sizes its threads by them.
TEST(UsableCores, CountsTheProcessorsThisProcessMayRunOn) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(usable_cores(), static_cast<unsigned>(CPU_COUNT(&allowed)));

    // A thread of its own pinned to one of them: the affinity is each thread's.
    unsigned pinned = 0;
    std::thread{[&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        if (::sched_setaffinity(0, sizeof one, &one) == 0) pinned = usable_cores();
    }}.join();
    EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace kestrino::platform
