#include "platform/single_instance.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace kestrino::platform {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using State = SingleInstanceGuard::State;

// Each test gets its own data folder, so that no hub or other test shares its lock; a session
// folder of its own shows that the lock does not depend on it.
class SingleInstanceTest : public testing::Test {
protected:
    SingleInstanceGuard acquire() const {
        auto guard = SingleInstanceGuard::acquire(data_.path());
        if (!guard) throw std::runtime_error{guard.error().chain()};
        return std::move(*guard);
    }

    test::TempDir runtime_;
    test::TempDir data_;
    test::ScopedEnv env_{"XDG_RUNTIME_DIR", runtime_.path().c_str()};
};

// A hub started from the desktop (with a session folder) and one started from cron or su (with
// another or none) share one data folder, so they must share one lock.
TEST_F(SingleInstanceTest, OneLockForTheDataFolderWhateverTheSessionFolder) {
    auto first = acquire();
    ASSERT_EQ(first.state(), State::acquired);
    {
        test::ScopedEnv unset{"XDG_RUNTIME_DIR", nullptr};
        EXPECT_EQ(acquire().state(), State::already_running) << "without a session folder";
    }
    {
        test::TempDir other;
        test::ScopedEnv moved{"XDG_RUNTIME_DIR", other.path().c_str()};
        EXPECT_EQ(acquire().state(), State::already_running) << "with another session folder";
    }
}

TEST_F(SingleInstanceTest, SecondGuardIsRefusedUntilTheFirstEnds) {
    std::optional<SingleInstanceGuard> first{acquire()};
    EXPECT_EQ(first->state(), State::acquired);
    EXPECT_EQ(acquire().state(), State::already_running);
    EXPECT_EQ(acquire().state(), State::already_running) << "a refused guard must not take the lock";

    first.reset();
    EXPECT_EQ(acquire().state(), State::acquired);
}

TEST_F(SingleInstanceTest, MovedGuardKeepsTheLock) {
    auto first = acquire();
    auto moved = std::move(first);
    EXPECT_EQ(acquire().state(), State::already_running);
    first = acquire();  // assigning over the moved-from guard releases nothing
    EXPECT_EQ(acquire().state(), State::already_running);
}

TEST_F(SingleInstanceTest, LockFileInTheDataFolderIsPrivateToTheUser) {
    auto guard = acquire();
    struct stat st {};
    ASSERT_EQ(::stat((data_.path() / "kestrino_single_instance.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::is_empty(runtime_.path()));
}

TEST_F(SingleInstanceTest, MissingFolderIsAnErrorWithTheSystemReason) {
    auto guard = SingleInstanceGuard::acquire(data_.path() / "missing");
    ASSERT_TRUE(guard.has_error());
    EXPECT_THAT(guard.error().message(), StartsWith("open of '" + (data_.path() / "missing").string()));
    EXPECT_THAT(guard.error().message(), HasSubstr("failed with error code 2"));
    EXPECT_THAT(guard.error().causes(), testing::ElementsAre("No such file or directory"));
}

// A hub in another process holds the lock until that process ends, without releasing it itself.
TEST_F(SingleInstanceTest, AnotherProcessHoldsTheLockUntilItEnds) {
    int locked[2];
    int finish[2];
    ASSERT_EQ(::pipe(locked), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(locked[0]);
        ::close(finish[1]);
        auto guard = SingleInstanceGuard::acquire(data_.path());
        const char held = guard && guard->state() == State::acquired ? 'y' : 'n';
        if (::write(locked[1], &held, 1) != 1) ::_exit(2);
        char ignored = 0;
        [[maybe_unused]] auto n = ::read(finish[0], &ignored, 1);  // until the parent closes its end
        ::_exit(0);                                                 // no destructor runs
    }
    ::close(locked[1]);
    ::close(finish[0]);

    char held = 0;
    ASSERT_EQ(::read(locked[0], &held, 1), 1);
    ASSERT_EQ(held, 'y');
    EXPECT_EQ(acquire().state(), State::already_running);

    ::close(finish[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(acquire().state(), State::acquired);
    ::close(locked[0]);
}

// A program that the hub starts (the browser) must not inherit the lock and keep it after the hub.
TEST_F(SingleInstanceTest, ProgramsStartedByTheHolderDoNotKeepTheLock) {
    std::optional<SingleInstanceGuard> guard{acquire()};

    int input[2];
    ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(::posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO), 0);
    pid_t pid = 0;
    char program[] = "cat";
    char* argv[] = {program, nullptr};
    const int rc = ::posix_spawnp(&pid, "cat", &actions, nullptr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ASSERT_EQ(rc, 0);

    guard.reset();  // the hub ends while the program it started still runs (cat waits for input)
    EXPECT_EQ(acquire().state(), State::acquired);

    ::close(input[1]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
}

}  // namespace
}  // namespace kestrino::platform
