#pragma once

#include "util/error.hpp"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrino::platform {

// Owns one file descriptor and closes it when it goes out of scope.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_{fd} {}
    UniqueFd(UniqueFd&& other) noexcept : fd_{other.release()} {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    // Closes now and reports the result: a failed close can mean lost data.
    util::Result<void> close();

private:
    int fd_ = -1;
};

// What a file is opened for. No open makes the file the process's terminal or passes it on to a
// program the process starts.
enum class OpenFor : std::uint8_t {
    read,            // an existing file or folder, read only
    read_directory,  // an existing folder (nothing else), to name files inside it (the `_at` calls)
    write,           // an existing file, write only
    write_truncate,  // write only, created with `mode` or emptied
    append,          // write only, created with `mode`; every write lands whole at the end
};

// Opens `path`; the error is the system's message, of kind not_found when the name does not exist.
util::Result<UniqueFd> open_file(const std::filesystem::path& path, OpenFor how, mode_t mode = 0666);

// Opens an existing file for reading; nothing when the name cannot be opened by us at all: it does
// not exist, a part of the path is no folder or loops, or we may not read it. Any other failure is
// an error.
util::Result<std::optional<UniqueFd>> open_readable(const std::filesystem::path& path);

enum class FileType : std::uint8_t { regular, directory, other };

// What the system knows of a file.
struct FileStatus {
    FileType type{FileType::other};
    std::uint64_t size = 0;
    std::int64_t modified = 0;      // seconds since the epoch
    std::uint32_t permissions = 0;  // the mode's permission bits (07777)
    // Which file it is: two statuses with the same pair name one file.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The status of an open file.
util::Result<FileStatus> file_status(int fd);
// The status of what `path` names, links followed; nothing when it cannot be looked up.
std::optional<FileStatus> path_status(const std::filesystem::path& path);

// Reads up to `buffer.size()` bytes at the file position; 0 at the end. EINTR is retried.
util::Result<std::size_t> read_some(int fd, std::span<std::byte> buffer);
// The same at `offset`, leaving the file position where it is.
util::Result<std::size_t> read_some_at(int fd, std::uint64_t offset, std::span<std::byte> buffer);
// Reads to the end of the file; EINTR is retried.
util::Result<std::string> read_all(int fd);
// Reads a regular file whole, at most `max_size` bytes: a FIFO, a device or a larger file is an
// error rather than a hang or an unbounded read. Nothing when the file does not exist.
util::Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t max_size);

// Writes every byte; EINTR and short writes are retried.
util::Result<void> write_all(int fd, std::span<const std::byte> data);
util::Result<void> write_all(int fd, std::string_view text);
// Writes every byte at `offset`, leaving the file position where it is.
util::Result<void> write_all_at(int fd, std::uint64_t offset, std::span<const std::byte> data);
// Moves the file position to `offset` from the start.
util::Result<void> seek_to(int fd, std::uint64_t offset);
// Makes what was written to the file durable.
util::Result<void> sync_file(int fd);
// Takes the exclusive lock (flock) of the open file `fd` without waiting; false when another open
// file holds it. The lock ends with the last descriptor of this open file, or with the process.
util::Result<bool> try_lock_exclusive(int fd);

// Within an open folder `dir`, each name one entry of it (no "/"), links never followed:
// the folder `name`;
util::Result<UniqueFd> open_directory_at(int dir, const std::string& name);
// a new file `name` for writing, with `mode` less the umask; nothing when the name is taken (by a
// link, too);
util::Result<std::optional<UniqueFd>> create_file_at(int dir, const std::string& name, mode_t mode);
// the entry `from` renamed to `to`, replacing what `to` names;
util::Result<void> rename_at(int dir, const std::string& from, const std::string& to);
// the entry `from` moved to `to` in the folder `to_dir` of the same file system, replacing what `to`
// names;
util::Result<void> rename_at(int dir, const std::string& from, int to_dir, const std::string& to);
// the entry `name` removed (never a folder).
util::Result<void> remove_file_at(int dir, const std::string& name);
// Another descriptor of the same open file or folder.
util::Result<UniqueFd> duplicate(int fd);

// Creates `dir` (and its missing parents) as a folder only the user can enter, or accepts it when
// it already is a real folder (not a link) of the user's own: in a shared folder, another user could
// otherwise prepare the name and read or replace what is written below it.
util::Result<void> create_private_dir(const std::filesystem::path& dir);

// Creates `dir` and each missing parent as a folder only the user can enter (0700). Folders that
// already exist, the user's own parents among them, keep their mode.
util::Result<void> create_dirs_private(const std::filesystem::path& dir);

// Removes a file, never a folder; the error is the system's message.
util::Result<void> remove_file(const std::filesystem::path& file);

// Flushes a folder's entries, which makes a rename or create in it durable.
util::Result<void> sync_directory(const std::filesystem::path& dir);

// Options of a durable replace.
struct ReplaceOptions {
    // The mode of the new file; by default an existing target's mode, else 0666 less the umask.
    std::optional<mode_t> mode;
};

// Replaces `target` with `data` so that a crash at any moment leaves either the old or the new
// content under the name: a temporary file in the same folder, written, fsynced and closed, then
// renamed over the target, then the folder fsynced. The temporary file is removed on failure.
util::Result<void> replace_file_durably(const std::filesystem::path& target, std::span<const std::byte> data,
                                        ReplaceOptions options = {});
util::Result<void> replace_file_durably(const std::filesystem::path& target, std::string_view text,
                                        ReplaceOptions options = {});

// A temporary file in `dir`, created O_EXCL|O_NOFOLLOW, that is removed when the object dies
// unless commit() renamed it to its final name first. Its mode is exactly `mode` when given, else
// 0666 less the umask.
class TempFile {
public:
    static util::Result<TempFile> create(const std::filesystem::path& dir, std::string_view prefix,
                                         std::optional<mode_t> mode = 0600);
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile();

    int fd() const noexcept { return fd_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }
    // fsync, close, rename to `target`, fsync the folder of `target`.
    util::Result<void> commit(const std::filesystem::path& target);

private:
    TempFile(UniqueFd fd, std::filesystem::path path) : fd_{std::move(fd)}, path_{std::move(path)} {}
    UniqueFd fd_;
    std::filesystem::path path_;
    bool committed_ = false;
};

}  // namespace kestrino::platform
