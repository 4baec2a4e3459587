/*
 * Runs the FTP client against a local server and compares the files on both sides byte for byte.
 * The suite's set-up lays out a folder tree with a served folder, the one folder downloads may go
 * to, and a folder outside it that must stay untouched, joined by links of several kinds. The
 * download tests check that neither paths nor links lead out of the allowed folder, the upload
 * tests that only plain files are read, and the list tests that only simple names come back. Two
 * tests swap names from a second thread to hit the gap between a check and the use of the file.
 */
#include <sockweave/ftp_client.hpp>
#include <sockweave/server_tcp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "local_ftp_server.hpp"
#include "socket_probe.hpp"
#include "support/thrown_text.hpp"

namespace {

namespace fs = std::filesystem;
using kestrino::test::runtime_error_text;
using sockweave_test::LocalFtpServer;
using sockweave_test::Probed;
using testing::HasSubstr;
using testing::UnorderedElementsAre;

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream{path, std::ios::binary} << content;
}

// A file that can't be opened reads as an empty string, so a comparison with "" holds for a
// missing file too.
std::string read_file(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    return {std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
}

// Binary data over several transfer pieces, with the bytes a text-mode transfer would alter.
std::string payload() {
    std::string data;
    // Every seventh byte is a line feed and the others run through i % 256. As 7 and 256 have no
    // common factor, each byte value turns up, zero and carriage return included.
    for (int i = 0; i < 100'000; ++i) data.push_back(static_cast<char>(i % 7 == 0 ? '\n' : i % 256));
    return data + "\r\n\0end";
}

// The file-system error an action throws, as the standard library's own calls report it.
std::optional<fs::filesystem_error> filesystem_error_of(const std::function<void()>& action) {
    // Only file-system errors are caught; any other exception goes on to the test and fails it. An
    // empty result means that the action threw nothing.
    try {
        action();
    } catch (const fs::filesystem_error& e) {
        return e;
    }
    return std::nullopt;
}

std::string closed_port_url(const std::string& path) {
    // The temporary server gets a port from the system and is destroyed at the end of this
    // statement. The number was therefore valid a moment ago, but the server no longer listens on
    // it when the URL is used.
    const std::uint16_t port = Probed<server_tcp>{"127.0.0.1", 0}.local_port();
    return "ftp://127.0.0.1:" + std::to_string(port) + "/" + path;
}

// One server for the suite, serving <base>/remote. ALLUSERSPROFILE points at <base>/programdata,
// so clients allow <base>/programdata/brenvik/marolux3/card; <base>/outside is off limits.
class FtpTest : public testing::Test {
protected:
    // DownloadInto and DownloadRefused inherit this and are suites of their own, so it runs once
    // for each of them as well as for FtpTest. The tests of one suite share the tree, which is why
    // they use different file names.
    static void SetUpTestSuite() {
        // mkdtemp replaces the six X characters in place, so the string must be writable and holds
        // the real folder name afterwards.
        std::string pattern = (fs::temp_directory_path() / "sockweave-ftp-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        base_ = pattern;
        fs::create_directories(remote());
        fs::create_directories(allowed());
        fs::create_directories(outside());
        write_file(remote() / "download.bin", payload());
        write_file(outside() / "victim.bin", "untouched");
        // Links that lead out come in four kinds: to a folder, to an existing file, to a file that
        // doesn't exist yet and to a missing folder. The missing targets matter because a check
        // that resolves only existing paths could overlook them, and writing would then create the
        // file outside.
        fs::create_directory_symlink(outside(), allowed() / "link-out");
        fs::create_symlink(outside() / "victim.bin", allowed() / "file-link.bin");
        fs::create_symlink(outside() / "escaped.bin", allowed() / "dangling-link.bin");
        fs::create_directory_symlink(outside() / "missing", allowed() / "dangling-folder-link");
        // A relative target is resolved from the link's own folder, so this one stays inside. Its
        // target doesn't exist until a download creates it.
        fs::create_symlink("inside-target.bin", allowed() / "inside-link.bin");

        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned.
        if (const char* old = std::getenv("ALLUSERSPROFILE")) saved_profile_ = old;
        ::setenv("ALLUSERSPROFILE", (base_ / "programdata").c_str(), 1);
        server_ = std::make_unique<LocalFtpServer>(remote());
    }

    static void TearDownTestSuite() {
        // The server goes first, since it serves a folder that is deleted below.
        server_.reset();
        // A variable that was unset before has to be removed again and not left empty, as programs
        // can tell the two apart.
        if (saved_profile_) ::setenv("ALLUSERSPROFILE", saved_profile_->c_str(), 1);
        else ::unsetenv("ALLUSERSPROFILE");
        fs::remove_all(base_);
    }

    static fs::path remote() { return base_ / "remote"; }
    static fs::path allowed() { return base_ / "programdata" / "brenvik" / "marolux3" / "card"; }
    static fs::path outside() { return base_ / "outside"; }
    static std::string url(const std::string& path) { return server_->url(path); }

    fs::path local_file(const std::string& name, const std::string& content) const {
        fs::create_directories(base_ / "local");
        write_file(base_ / "local" / name, content);
        return base_ / "local" / name;
    }

    // Each test gets a new client, built after the suite's set-up, so ALLUSERSPROFILE already
    // points into the test tree.
    ftp_client client_;

    static inline fs::path base_;
    static inline std::optional<std::string> saved_profile_;
    static inline std::unique_ptr<LocalFtpServer> server_;
};

// --- download ---

struct DownloadCase {
    const char* name;
    // DownloadInto joins this to the allowed folder as a path, while DownloadRefused appends it as
    // bare text. Its rows must therefore bring their own slash, or leave it out on purpose.
    const char* relative;
    // GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
    // struct.
    friend void PrintTo(const DownloadCase& c, std::ostream* os) { *os << c.name; }
};

// Holds the targets that must be accepted, DownloadRefused those that must not.
class DownloadInto : public FtpTest, public testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadInto, WritesTheWholeFile) {
    const fs::path target = allowed() / GetParam().relative;

    ASSERT_TRUE(client_.download(url("download.bin"), target.string()));

    // For the link row this reads through the link, so it also shows that the data reached
    // inside-target.bin.
    EXPECT_EQ(read_file(target), payload());
}

INSTANTIATE_TEST_SUITE_P(Ftp, DownloadInto,
                         testing::Values(DownloadCase{"the_allowed_folder", "direct.bin"},
                                         DownloadCase{"a_new_subfolder", "fresh/nested.bin"},
                                         DownloadCase{"a_dangling_link_inside", "inside-link.bin"}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(FtpTest, DownloadTwoNewLevelsDownFailsToCreateTheFolder) {
    // Neither "one" nor "two" exists. The client creates a single missing level, as the
    // fresh/nested.bin row shows, so creating "one/two" fails for want of "one".
    const fs::path target = allowed() / "one" / "two" / "file.bin";

    const auto error =
        filesystem_error_of([&] { client_.download(url("download.bin"), target.string()); });

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(error->path1(), target.parent_path());
    EXPECT_THAT(error->what(), HasSubstr("create_directory"));
    // The failure must not leave the upper folder behind as a half-finished path.
    EXPECT_FALSE(fs::exists(allowed() / "one"));
}

TEST_F(FtpTest, DownloadToAPathNamingAFolderWritesNoFile) {
    // Joining an empty name leaves a closing slash, so the path has no file name part.
    const fs::path target = allowed() / "folder-named" / "";

    EXPECT_FALSE(client_.download(url("download.bin"), target.string()));
    EXPECT_FALSE(fs::is_regular_file(allowed() / "folder-named"));
}

class DownloadRefused : public FtpTest, public testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadRefused, OutsideTheAllowedFolder) {
    // Added as text, so that "2/escaped.bin" turns the folder "card" into its neighbour "card2".
    // Joining with the path operator would put it below "card" instead.
    const std::string target = allowed().string() + GetParam().relative;

    // The message repeats the target exactly as it was passed in, with its dots and links
    // unresolved.
    EXPECT_EQ(runtime_error_text([&] { client_.download(url("download.bin"), target); }),
              "FTP Download is not allowed in: " + target);
    EXPECT_EQ(read_file(outside() / "victim.bin"), "untouched");
    // Both dot-dot rows would land here: from card/new, two steps up lead to the parent of card.
    EXPECT_FALSE(fs::exists(allowed().parent_path() / "escaped.bin"));
    EXPECT_FALSE(fs::exists(outside() / "escaped.bin"));
}

// The row with the same prefix catches a check that merely compares the beginning of the text:
// ".../card2/escaped.bin" starts with ".../card" but lies in another folder. The three link rows
// have paths that look harmless until the links are resolved.
INSTANTIATE_TEST_SUITE_P(
    Ftp, DownloadRefused,
    testing::Values(DownloadCase{"dot_dot", "/../escaped.bin"},
                    DownloadCase{"dot_dot_below_a_new_folder", "/new/../../escaped.bin"},
                    DownloadCase{"folder_with_the_same_prefix", "2/escaped.bin"},
                    DownloadCase{"folder_link_leading_out", "/link-out/escaped.bin"},
                    DownloadCase{"file_link_leading_out", "/file-link.bin"},
                    DownloadCase{"dangling_link_leading_out", "/dangling-link.bin"}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(FtpTest, DownloadThroughADanglingFolderLinkWritesNothing) {
    const fs::path target = allowed() / "dangling-folder-link" / "file.bin";

    // Unlike the links in DownloadRefused, this one is answered with false and not with an
    // exception. The next line makes sure that the link's missing target folder was not created
    // along the way.
    EXPECT_FALSE(client_.download(url("download.bin"), target.string()));
    EXPECT_FALSE(fs::exists(outside() / "missing"));
}

// Another process swaps names inside the allowed folder between a real file or folder and a
// link leading out, as fast as it can, while downloads go to those names. Whatever each download
// returns, nothing outside may be written.
TEST_F(FtpTest, DownloadNeverFollowsALinkSwappedInAfterTheCheck) {
    // Separate from outside(), so that the listing at the end must show exactly one file.
    const fs::path out = base_ / "race-outside";
    fs::create_directories(out);
    write_file(out / "victim.bin", "untouched");
    // A small file keeps each transfer short, which lets many attempts meet the swaps.
    write_file(remote() / "small.bin", "remote data");
    const fs::path folder = allowed() / "race";
    fs::create_directories(folder / "dir");
    write_file(folder / "file.bin", "old");
    // While the names are exchanged, race/file.bin is a link to the victim, and race/dir is the
    // folder that holds it. The two targets below thus try both the last part of a path and a
    // folder in the middle.
    fs::create_symlink(out / "victim.bin", folder / "file-swap");
    fs::create_directory_symlink(out, folder / "dir-swap");

    std::atomic<bool> done{false};
    // RENAME_EXCHANGE swaps two names in one step, so each name exists at all times and changes
    // only what it stands for. With separate renames many downloads would simply find nothing
    // there.
    std::thread swapper{[&] {
        while (!done) {
            ::renameat2(AT_FDCWD, (folder / "file.bin").c_str(), AT_FDCWD, (folder / "file-swap").c_str(),
                        RENAME_EXCHANGE);
            ::renameat2(AT_FDCWD, (folder / "dir").c_str(), AT_FDCWD, (folder / "dir-swap").c_str(),
                        RENAME_EXCHANGE);
        }
    }};
    int written = 0;
    // Forty rounds with two targets make 80 downloads. Each may succeed, return false or throw;
    // the outcome is counted only to show that some got through.
    for (int i = 0; i < 40; ++i) {
        for (const fs::path& target : {folder / "file.bin", folder / "dir" / "victim.bin"}) {
            try {
                written += client_.download(url("small.bin"), target.string()) ? 1 : 0;
            } catch (const std::runtime_error&) {
                // refused: the check saw the link
            }
        }
    }
    // Has to be set before the join, as the thread loops until it sees it.
    done = true;
    swapper.join();

    EXPECT_EQ(read_file(out / "victim.bin"), "untouched");
    // The victim's content shows that it was not overwritten, and the list of names that nothing
    // was created next to it.
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator{out}) entries.push_back(entry.path().filename().string());
    EXPECT_THAT(entries, testing::ElementsAre("victim.bin"));
    EXPECT_GT(written, 0) << "no download got past the check, so the race was not exercised";
}

TEST_F(FtpTest, DownloadFailsForAMissingFileAClosedPortOrAnotherScheme) {
    const std::string target = (allowed() / "failed.bin").string();

    EXPECT_FALSE(client_.download(url("no-such-file.bin"), target));
    EXPECT_FALSE(client_.download(closed_port_url("download.bin"), target));
    // The URL names a file that does exist, so success would mean that the client copies local
    // files. It must fail because of the scheme.
    EXPECT_FALSE(client_.download("file://" + (outside() / "victim.bin").string(), target));
    // Holds whether the failed downloads left no file or an empty one, since read_file() gives ""
    // for both.
    EXPECT_EQ(read_file(target), "");
}

// --- upload ---

TEST_F(FtpTest, UploadSendsTheWholeFileAndCreatesMissingRemoteFolders) {
    const fs::path source = local_file("up.bin", payload());

    // Neither "incoming" nor "deeper" exists on the server, so two folder levels have to be made
    // there, unlike the single level allowed for downloads.
    ASSERT_TRUE(client_.upload(source.string(), url("incoming/deeper/up.bin")));

    EXPECT_EQ(read_file(remote() / "incoming" / "deeper" / "up.bin"), payload());
}

TEST_F(FtpTest, UploadOfAMissingFileThrowsTheFileSizeError) {
    const fs::path missing = base_ / "local" / "missing.bin";
    // The size is asked for before anything is sent, so the caller sees the standard library's
    // error with the local path, and not a failed transfer.
    const auto error = filesystem_error_of([&] { client_.upload(missing.string(), url("missing.bin")); });

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(error->path1(), missing);
    EXPECT_THAT(error->what(), HasSubstr("file_size"));
}

// The local name flips between a plain file and a FIFO. An upload reads only a plain file, the one
// it opened, and never waits for a FIFO's writer. Should one wait, the test opens the FIFO for
// writing after a generous deadline, so that the fault shows as a failure and not as a hang.
TEST_F(FtpTest, UploadReadsOnlyThePlainFileItOpened) {
    // The name given to each upload. After an odd number of swaps it stands for the FIFO, and
    // flip-fifo for the plain file.
    const fs::path source = local_file("flip.bin", payload());
    const fs::path fifo = base_ / "local" / "flip-fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::atomic<bool> done{false};
    std::thread swapper{[&] {
        while (!done)
            ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
    }};
    // Written by the uploader thread alone and read here only after the join, so it needs no
    // atomic.
    int sent = 0;
    std::promise<void> uploads_done;
    // Taken before the thread starts; the main thread can wait on it with a time limit, which a
    // plain join does not offer.
    const auto uploads_ended = uploads_done.get_future();
    std::thread uploader{[&] {
        // A hundred rounds, and more while none got past the size check: on a loaded machine the
        // swapper can win every one of the first hundred, and the race must be seen both ways.
        for (int i = 0; i < 100 || (sent == 0 && i < 5000); ++i) {
            // Removes the copy of the round before, which would otherwise make a failed transfer
            // look complete in the comparison below.
            fs::remove(remote() / "flip.bin");
            try {
                // False is accepted without a check: the name may have become the FIFO after its
                // size was measured, and the client then has to give up instead of reading it.
                if (client_.upload(source.string(), url("flip.bin"))) {
                    ++sent;
                    EXPECT_EQ(read_file(remote() / "flip.bin"), payload());
                }
            } catch (const fs::filesystem_error& e) {
                EXPECT_THAT(e.what(), HasSubstr("file_size"));  // measured while the name was the FIFO
            }
        }
        uploads_done.set_value();
    }};
    const bool ended = uploads_ended.wait_for(std::chrono::seconds{120}) == std::future_status::ready;
    // The swapping ends before the rescue loop below, so the two names stay put while it opens
    // them.
    done = true;
    swapper.join();
    EXPECT_TRUE(ended) << "an upload waited for a writer of the FIFO";
    // Skipped when the uploads ended in time. Otherwise it repeats, because each remaining upload
    // can get stuck on the FIFO again.
    while (uploads_ended.wait_for(std::chrono::milliseconds{10}) != std::future_status::ready) {
        for (const fs::path& name : {source, fifo}) {
            // With O_NONBLOCK, opening a FIFO for writing fails at once unless a reader is there.
            // If one is, the open releases it and the close gives it end of file. Both names are
            // tried, as either may be the FIFO now; the plain file keeps its content because
            // nothing truncates it.
            const int writer = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) ::close(writer);
        }
    }
    uploader.join();
    EXPECT_GT(sent, 0) << "no upload got past the size check, so the race was not exercised";
}

TEST_F(FtpTest, UploadFailsToAClosedPortOrAnotherScheme) {
    const fs::path source = local_file("nowhere.bin", "data");
    const fs::path written = outside() / "written.bin";

    EXPECT_FALSE(client_.upload(source.string(), closed_port_url("nowhere.bin")));
    // With the file scheme a transfer library could write to the local disk, so the path is one
    // that would be easy to create. The last check shows that it was not.
    EXPECT_FALSE(client_.upload(source.string(), "file://" + written.string()));
    EXPECT_FALSE(fs::exists(written));
}

// --- list ---

TEST_F(FtpTest, ListAppendsTheEntryNames) {
    fs::create_directories(remote() / "listed" / "sub folder");
    write_file(remote() / "listed" / "a.txt", "a");
    write_file(remote() / "listed" / "two words.txt", "b");
    // An entry from before the call shows that the names are added at the end and the list is not
    // cleared.
    std::vector<std::string> names{"kept"};

    ASSERT_TRUE(client_.list(url("listed/"), names));

    // Stops the test here if the list is empty, since front() on an empty vector is undefined.
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "kept");
    // The order in which a server lists its entries is not fixed, so only the set is compared.
    // Names with spaces must come back whole, and folders are listed as well as files.
    EXPECT_THAT(names, UnorderedElementsAre("kept", "a.txt", "two words.txt", "sub folder"));
}

// What a server lists is outside input: a link is listed as "name -> target", and a file name
// may hold a line feed, after which the rest reads as a listing line of its own. Names that are
// not one entry of the folder never come back.
TEST_F(FtpTest, ListLeavesOutNamesThatAreNotOneEntry) {
    const fs::path folder = remote() / "hostile";
    fs::create_directories(folder);
    // Listed as "link -> ../../escaped.bin". Taken as a name as it stands, that text holds slashes
    // and would lead out of a folder it was joined to.
    fs::create_symlink("../../escaped.bin", folder / "link");
    // Each file name starts with "x" and a line feed, followed by what looks like a complete
    // listing line. One line offers "..", which must be dropped, the other a harmless name, which
    // may be returned.
    for (const char* injected : {"..", "injected.bin"})
        write_file(folder / (std::string{"x\n-rw-r--r-- 1 u g 1 Jan 1 00:00 "} + injected), "x");
    std::vector<std::string> names;

    // Dropping an entry does not make the listing fail; the remaining names are still delivered.
    ASSERT_TRUE(client_.list(url("hostile/"), names));

    EXPECT_THAT(names, testing::Contains("injected.bin"));  // the injected line did reach the parser
    for (const auto& name : names) {
        EXPECT_THAT(name, testing::Not(HasSubstr("/")));
        EXPECT_NE(name, "..");
    }
}

TEST_F(FtpTest, ListOfAMissingFolderFailsAndLeavesTheNames) {
    std::vector<std::string> names{"kept"};

    EXPECT_FALSE(client_.list(url("no-such-folder/"), names));
    // An empty path leaves "/" at the end of the URL, so this asks for the root folder of a server
    // that is gone.
    EXPECT_FALSE(client_.list(closed_port_url(""), names));
    // Compared after both failures, so neither may add to the list or clear it.
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

}  // namespace
