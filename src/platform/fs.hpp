#pragma once

#include "util/error.hpp"

#include <sys/types.h>

#include <cstddef>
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

// Opens with O_CLOEXEC | O_NOCTTY added to `flags`; the error is the system's message.
util::Result<UniqueFd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0666);

// Reads to the end of the file; EINTR is retried.
util::Result<std::string> read_all(int fd);
// Reads a regular file whole, at most `max_size` bytes: a FIFO, a device or a larger file is an
// error rather than a hang or an unbounded read. Nothing when the file does not exist.
util::Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t max_size);

// Writes every byte; EINTR and short writes are retried.
util::Result<void> write_all(int fd, std::span<const std::byte> data);
util::Result<void> write_all(int fd, std::string_view text);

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
