#include "platform/single_instance.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

extern char** environ;

namespace kestrino::platform {
namespace {

using testing::HasSubstr;
using testing::StartsWith;
using State = SingleInstanceGuard::State;

struct LockPathCase {
    const char* name;
    const char* runtime_dir;  // nullptr: unset
    const char* expected;
};
void PrintTo(const LockPathCase& c, std::ostream* os) { *os << c.name; }

const LockPathCase kLockPaths[] = {
    {"unset", nullptr, "/var/data/kestrino_single_instance.lock"},
    {"empty", "", "/var/data/kestrino_single_instance.lock"},
    {"relative", "run/user/1000", "/var/data/kestrino_single_instance.lock"},
    {"absolute", "/run/user/1000", "/run/user/1000/kestrino_single_instance.lock"},
};

class LockPath : public testing::TestWithParam<LockPathCase> {};

TEST_P(LockPath, UsesTheSessionFolderOnlyWhenItIsAnAbsolutePath) {
    test::ScopedEnv env{"XDG_RUNTIME_DIR", GetParam().runtime_dir};
    EXPECT_EQ(single_instance_lock_path("/var/data"), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(SingleInstance, LockPath, testing::ValuesIn(kLockPaths),
                         [](const auto& i) { return std::string{i.param.name}; });

// Each test gets its own session folder, so that no hub or other test shares its lock.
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

TEST_F(SingleInstanceTest, LockFileIsPrivateToTheUser) {
    auto guard = acquire();
    struct stat st {};
    ASSERT_EQ(::stat((runtime_.path() / "kestrino_single_instance.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SingleInstanceTest, FallsBackToTheGivenFolderWithoutASessionFolder) {
    test::ScopedEnv unset{"XDG_RUNTIME_DIR", nullptr};
    auto guard = acquire();
    EXPECT_EQ(guard.state(), State::acquired);
    EXPECT_TRUE(std::filesystem::exists(data_.path() / "kestrino_single_instance.lock"));
    EXPECT_FALSE(std::filesystem::exists(runtime_.path() / "kestrino_single_instance.lock"));
}

TEST_F(SingleInstanceTest, MissingFolderIsAnErrorWithTheSystemReason) {
    test::ScopedEnv unset{"XDG_RUNTIME_DIR", nullptr};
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
