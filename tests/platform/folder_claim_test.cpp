#include "platform/folder_claim.hpp"

#include "support/bed_unavailable.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrino::platform {
namespace {

namespace fs = std::filesystem;

class FolderClaimTest : public testing::Test {
protected:
    FolderClaim claim() const {
        auto c = FolderClaim::claim(dir_);
        if (!c) throw std::runtime_error{c.error().chain()};
        return std::move(*c);
    }

    // Moves the folder aside, saying that its maker (asked only for a folder without a claim
    // file) has ended or not.
    bool move(bool maker_gone = true) const {
        int asked = 0;
        auto moved = move_unclaimed_folder(dir_, aside_, [&] {
            ++asked;
            return maker_gone;
        });
        if (!moved) throw std::runtime_error{moved.error().chain()};
        asked_ = asked;
        return *moved;
    }

    test::TempDir root_;
    const fs::path dir_ = root_ / "kestrino-4242";
    const fs::path aside_ = root_ / "kestrino-4242.stale-1";
    mutable int asked_ = 0;
};

TEST_F(FolderClaimTest, ClaimedFolderStaysUntilTheClaimEnds) {
    std::optional<FolderClaim> held{claim()};
    test::write_file(dir_ / "db.sqlite3", "copy");
    EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(move());
    EXPECT_TRUE(fs::exists(dir_ / "db.sqlite3"));
    EXPECT_EQ(asked_, 0) << "a claimed folder needs no look at its maker";

    held.reset();  // as when its process ends, however it ends
    EXPECT_TRUE(move());
    EXPECT_FALSE(fs::exists(dir_));
    EXPECT_EQ(test::read_file(aside_ / "db.sqlite3"), "copy");
    EXPECT_EQ(asked_, 0) << "an unheld claim is enough, whichever process now has the maker's id";
}

// A folder of a program that does not claim its folders, or of a process that has not claimed it
// yet: only its maker's end lets it go, and otherwise it is left exactly as it was.
TEST_F(FolderClaimTest, UnclaimedFolderGoesOnlyWhenItsMakerHasEnded) {
    fs::create_directory(dir_);
    test::write_file(dir_ / "db.sqlite3", "copy");
    EXPECT_FALSE(move(false));
    EXPECT_EQ(asked_, 1);
    EXPECT_EQ(std::distance(fs::directory_iterator{dir_}, fs::directory_iterator{}), 1) << "no mark is left";

    EXPECT_TRUE(move(true));
    EXPECT_TRUE(fs::exists(aside_ / "db.sqlite3"));
}

TEST_F(FolderClaimTest, NothingButARealFolderIsMoved) {
    EXPECT_FALSE(move()) << "missing";
    fs::create_directory(root_ / "target");
    fs::create_directory_symlink(root_ / "target", dir_);
    EXPECT_FALSE(move()) << "a link to a folder";
    EXPECT_TRUE(fs::is_symlink(dir_));
    EXPECT_TRUE(fs::is_empty(root_ / "target"));
    fs::remove(dir_);
    test::write_file(dir_, "file");
    EXPECT_FALSE(move()) << "a file";
}

TEST_F(FolderClaimTest, AnotherUsersFolderIsNeverMoved) {
    if (::geteuid() != 0) KESTRINO_BED_UNAVAILABLE("needs root to give a folder to another user");
    fs::create_directory(dir_);
    ASSERT_EQ(::chown(dir_.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(move());
    EXPECT_TRUE(fs::is_empty(dir_));
}

// The claim races a process that is moving the abandoned folder of the same name aside: it waits
// for the move and then claims a folder of its own, never the one that is being removed.
TEST_F(FolderClaimTest, ClaimDuringAMoveGetsAFreshFolder) {
    claim();  // ended at once: the folder is abandoned, its claim file unheld
    test::write_file(dir_ / "db.sqlite3", "left behind");
    // A mover holds the claim file's lock while it renames the folder.
    const int mover = ::open((dir_ / ".claim").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(mover, 0);
    ASSERT_EQ(::flock(mover, LOCK_EX | LOCK_NB), 0);

    auto claimed = std::async(std::launch::async, [this] { return FolderClaim::claim(dir_); });
    EXPECT_EQ(claimed.wait_for(std::chrono::milliseconds{50}), std::future_status::timeout);
    fs::rename(dir_, aside_);
    ::close(mover);

    auto fresh = claimed.get();
    ASSERT_TRUE(fresh) << fresh.error().chain();
    EXPECT_FALSE(fs::exists(dir_ / "db.sqlite3"));
    EXPECT_TRUE(fs::exists(aside_ / "db.sqlite3"));
    EXPECT_FALSE(move()) << "the fresh folder is claimed";
}

TEST_F(FolderClaimTest, FolderThatAnotherLiveProcessKeepsClaimedIsRefused) {
    claim();
    const int other = ::open((dir_ / ".claim").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    auto refused = FolderClaim::claim(dir_);
    ::close(other);
    ASSERT_TRUE(refused.has_error());
    EXPECT_EQ(refused.error().message(), "the folder is claimed by another live process");
}

}  // namespace
}  // namespace kestrino::platform
