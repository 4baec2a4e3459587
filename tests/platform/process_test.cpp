#include "platform/process.hpp"

#include "support/ended_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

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

}  // namespace
}  // namespace kestrino::platform
