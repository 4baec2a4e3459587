/*
 * Wraps POSIX file calls so that failures come back as util::Error values and open descriptors
 * have an owner that closes them. Reads, writes and the lock attempt start again when a signal
 * interrupts them, and the write loops carry on after a partial write. Durable replacement builds
 * on these parts: a temporary file in the target's own folder is written, flushed, closed and
 * renamed over the target, and then the folder is flushed. The functions that take a folder
 * descriptor resolve names relative to it, so they keep to that folder even if its path is renamed
 * meanwhile.
 */
#include "platform/fs.hpp"

#include "platform/system_error.hpp"
#include "util/gcc12_bogus_warning.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <fmt/format.h>
#include <random>
#include <utility>

namespace kestrino::platform {

namespace fs = std::filesystem;
using util::Error;
using util::Result;

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    // Without this check a self-move would close the descriptor and then take it back as if it
    // were open.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

// Gives up ownership without closing; from here on the caller has to close the descriptor.
int UniqueFd::release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

// Reports what the destructor has to swallow, such as a write error that only shows at close. The
// descriptor is released first, so it is not closed a second time even when this fails. Holding
// none counts as success.
Result<void> UniqueFd::close() {
    const int fd = release();
    if (fd >= 0 && ::close(fd) != 0) return Error::from_errno(errno, util::ErrorKind::io);
    return {};
}

namespace {

// O_CLOEXEC keeps the descriptor out of programs this process starts. `mode` matters only when the
// flags create a file, and the umask narrows it. A missing file gets its own error kind, so that
// callers can tell it from real trouble.
Result<UniqueFd> open_with(const fs::path& path, int flags, mode_t mode = 0666) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0) {
        const int err = errno;
        return Error::from_errno(err, err == ENOENT ? util::ErrorKind::not_found : util::ErrorKind::io);
    }
    return UniqueFd{fd};
}

// Only write_truncate and append create a missing file; plain write needs an existing one.
int flags_for(OpenFor how) {
    switch (how) {
        case OpenFor::read: return O_RDONLY;
        case OpenFor::read_directory: return O_RDONLY | O_DIRECTORY;
        case OpenFor::write: return O_WRONLY;
        case OpenFor::write_truncate: return O_WRONLY | O_CREAT | O_TRUNC;
        case OpenFor::append: return O_WRONLY | O_APPEND | O_CREAT;
    }
    return O_RDONLY;
}

Error io_error() { return Error::from_errno(errno, util::ErrorKind::io); }

FileStatus status_of(const struct stat& st) {
    // The mask drops the file-type bits and keeps the permissions with setuid, setgid and sticky:
    // 0100644 becomes 0644.
    return FileStatus{
        .type = S_ISREG(st.st_mode) ? FileType::regular : S_ISDIR(st.st_mode) ? FileType::directory : FileType::other,
        .size = static_cast<std::uint64_t>(st.st_size),
        .modified = static_cast<std::int64_t>(st.st_mtim.tv_sec),
        .permissions = static_cast<std::uint32_t>(st.st_mode & 07777),
        .device = static_cast<std::uint64_t>(st.st_dev),
        .inode = static_cast<std::uint64_t>(st.st_ino),
    };
}

}  // namespace

Result<UniqueFd> open_file(const fs::path& path, OpenFor how, mode_t mode) {
    return open_with(path, flags_for(how), mode);
}

// A path that is missing, denied or cannot be resolved gives an empty optional; other failures,
// such as running out of descriptors, are errors.
Result<std::optional<UniqueFd>> open_readable(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) return std::optional<UniqueFd>{UniqueFd{fd}};
    const int err = errno;
    if (err == ENOENT || err == EACCES || err == EPERM || err == ENOTDIR || err == ELOOP)
        return std::optional<UniqueFd>{};
    return Error::from_errno(err, util::ErrorKind::io);
}

Result<FileStatus> file_status(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_error();
    return status_of(st);
}

// Follows symbolic links, and gives nullopt for every failure, not just for a missing path.
std::optional<FileStatus> path_status(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return status_of(st);
}

// May return fewer bytes than the buffer holds; 0 for a non-empty buffer means the end of the
// file.
Result<std::size_t> read_some(int fd, std::span<std::byte> buffer) {
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return io_error();
    }
}

// pread leaves the descriptor's own position alone, so this does not disturb a sequential reader
// of the same descriptor.
Result<std::size_t> read_some_at(int fd, std::uint64_t offset, std::span<std::byte> buffer) {
    for (;;) {
        const auto n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return io_error();
    }
}

// Reads from the current position, not from the start, and sets no limit on the size.
Result<std::string> read_all(int fd) {
    std::string text;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const auto n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno, util::ErrorKind::io);
        }
        if (n == 0) return Result<std::string>{boost::system::in_place_value, std::move(text)};
        text.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

Result<std::optional<std::string>> read_regular_file(const fs::path& path, std::size_t max_size) {
    // O_NONBLOCK keeps a FIFO from blocking the open; the type check below refuses it anyway.
    auto fd = open_with(path, O_RDONLY | O_NONBLOCK);
    if (!fd) {
        if (fd.error().kind() == util::ErrorKind::not_found) return std::optional<std::string>{};
        return fd.error();
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Error::from_errno(errno, util::ErrorKind::io);
    // A folder reports the system's own words, as a read of it would.
    if (S_ISDIR(st.st_mode)) return Error::from_errno(EISDIR, util::ErrorKind::invalid_input);
    if (!S_ISREG(st.st_mode)) return Error{"not a regular file", util::ErrorKind::invalid_input};
    // Exactly max_size bytes still pass: with a limit of 100, a file of 100 bytes is read and one
    // of 101 is refused.
    if (static_cast<std::uintmax_t>(st.st_size) > max_size)
        return Error{fmt::format("file is larger than {} bytes", max_size), util::ErrorKind::invalid_input};
    std::string text;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        const auto n = ::read(fd->get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno, util::ErrorKind::io);
        }
        if (n == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(n));
        // The file may grow after the fstat.
        if (text.size() > max_size)
            return Error{fmt::format("file is larger than {} bytes", max_size), util::ErrorKind::invalid_input};
    }
    return std::optional<std::string>{std::move(text)};
}

// One write may take only part of the data: if 4 of 10 bytes go out, the next round offers the
// remaining 6. After an error, the part already written stays in the file.
Result<void> write_all(int fd, std::span<const std::byte> data) {
    while (!data.empty()) {
        const auto n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno, util::ErrorKind::io);
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> write_all(int fd, std::string_view text) { return write_all(fd, std::as_bytes(std::span{text})); }

// Offset and data advance together: 4 of 10 bytes written at 100 leave 6 to write at 104. On Linux
// a descriptor opened with O_APPEND ignores the offset and appends.
Result<void> write_all_at(int fd, std::uint64_t offset, std::span<const std::byte> data) {
    while (!data.empty()) {
        const auto n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error();
        }
        data = data.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<void> seek_to(int fd, std::uint64_t offset) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return io_error();
    return {};
}

// Flushes the file itself; a newly created or renamed name also needs sync_directory on its
// folder.
Result<void> sync_file(int fd) {
    if (::fsync(fd) != 0) return io_error();
    return {};
}

// False means that the lock is held elsewhere. A flock belongs to the open file, not to the
// process: a second open of the same file conflicts even within this process, while a descriptor
// from duplicate() shares the lock, which lasts until the last such descriptor is closed.
Result<bool> try_lock_exclusive(int fd) {
    int rc = 0;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return true;
    if (const int err = errno; err != EWOULDBLOCK) return system_call_error("flock", err);
    return false;
}

Result<UniqueFd> open_directory_at(int dir, const std::string& name) {
    UniqueFd fd{::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd) return io_error();
    return fd;
}

// O_EXCL makes creation and the test for existence one step, so of several callers racing for a
// name just one gets the file. A name already taken, even by a dangling symbolic link, gives an
// empty optional.
Result<std::optional<UniqueFd>> create_file_at(int dir, const std::string& name, mode_t mode) {
    UniqueFd fd{::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode)};
    if (fd) return std::optional<UniqueFd>{std::move(fd)};
    if (errno == EEXIST) return std::optional<UniqueFd>{};
    return io_error();
}

Result<void> rename_at(int dir, const std::string& from, const std::string& to) {
    return rename_at(dir, from, dir, to);
}

// Replaces an existing file `to` in one step. Both folders must be on the same file system, since
// a rename cannot cross between two.
Result<void> rename_at(int dir, const std::string& from, int to_dir, const std::string& to) {
    if (::renameat(dir, from.c_str(), to_dir, to.c_str()) != 0) return io_error();
    return {};
}

Result<void> remove_file_at(int dir, const std::string& name) {
    if (::unlinkat(dir, name.c_str(), 0) != 0) return io_error();
    return {};
}

// Unlike plain dup, this sets close-on-exec on the copy in the same call.
Result<UniqueFd> duplicate(int fd) {
    UniqueFd copy{::fcntl(fd, F_DUPFD_CLOEXEC, 0)};
    if (!copy) return io_error();
    return copy;
}

Result<void> create_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir.parent_path(), ec);
    if (ec) return Error::from_system(ec);
    // Creating first and examining only on EEXIST leaves no gap between a check and the creation.
    // Only this last folder gets 0700; missing parents were made with the default permissions.
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    if (const int err = errno; err != EEXIST) return Error::from_errno(err);

    struct stat st {};
    // lstat looks at the name itself, so a link is refused even when it leads to a folder of the
    // user's own.
    if (::lstat(dir.c_str(), &st) != 0) return Error::from_errno(errno);
    if (S_ISLNK(st.st_mode)) return Error{"the path exists and is a symbolic link, not a directory"};
    if (!S_ISDIR(st.st_mode)) return Error{"the path exists and is not a directory"};
    if (st.st_uid != ::geteuid())
        return Error{fmt::format("the directory exists and belongs to another user (uid {})", st.st_uid)};
    return {};
}

// Every level that is missing is made with 0700, not just the last. For "/a/b" the loop tries "/",
// "/a" and "/a/b", and passes over those that exist.
Result<void> create_dirs_private(const fs::path& dir) {
    fs::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Error::from_errno(errno);
    }
    // EEXIST also stands for a file in the way.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Error::from_errno(errno);
    if (!S_ISDIR(st.st_mode)) return Error::from_errno(ENOTDIR);
    return {};
}

Result<void> remove_file(const fs::path& file) {
    // unlink, unlike std::filesystem::remove, refuses folders.
    if (::unlink(file.c_str()) != 0) return Error::from_errno(errno);
    return {};
}

// Makes creations and renames inside the folder survive a crash. An empty path stands for the
// current folder.
Result<void> sync_directory(const fs::path& dir) {
    auto fd = open_with(dir.empty() ? fs::path{"."} : dir, O_RDONLY | O_DIRECTORY);
    if (!fd) return fd.error();
    if (::fsync(fd->get()) != 0) return Error::from_errno(errno, util::ErrorKind::io);
    return {};
}

namespace {

// The process id separates running processes, the counter separates calls within one, and the
// random part avoids names left by an earlier process with the same id. Process 4242 might get
// "4242.0.9f3a01bc". The generator is per thread because it is not made for shared use.
std::string unique_suffix() {
    static std::atomic<unsigned> counter{0};
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return fmt::format("{}.{}.{:x}", ::getpid(), counter.fetch_add(1), rng() & 0xffffffffu);
}

fs::path folder_of(const fs::path& file) { return file.has_parent_path() ? file.parent_path() : fs::path{"."}; }

}  // namespace

Result<TempFile> TempFile::create(const fs::path& dir, std::string_view prefix, std::optional<mode_t> mode) {
    for (int attempt = 0;; ++attempt) {
        auto path = dir / fmt::format("{}{}.tmp", prefix, unique_suffix());
        auto fd = open_with(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode.value_or(0666));
        if (fd) {
            // The umask may have narrowed the mode; the caller asked for exactly this one.
            if (mode && ::fchmod(fd->get(), *mode) != 0) {
                // Built before the unlink, which could overwrite errno.
                auto error = Error::from_errno(errno, util::ErrorKind::io);
                ::unlink(path.c_str());
                return error;
            }
            return TempFile{std::move(*fd), std::move(path)};
        }
        if (errno != EEXIST || attempt >= 16) return fd.error();
    }
}

// Emptying the other's path stops its destructor from deleting the file that now belongs here.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_{std::move(other.fd_)}, path_{std::exchange(other.path_, {})}, committed_{other.committed_} {}

// Deletes the file unless commit got as far as the rename, so an early return or a failed commit
// leaves no temporary file.
TempFile::~TempFile() {
    if (!committed_ && !path_.empty()) {
        fd_ = UniqueFd{};
        ::unlink(path_.c_str());
    }
}

// The order matters: flushing before the rename keeps a crash from leaving the target's name on
// incomplete content, and closing before it lets a late write error stop the replacement while the
// old file is still in place.
Result<void> TempFile::commit(const fs::path& target) {
    if (::fsync(fd_.get()) != 0) return Error::from_errno(errno, util::ErrorKind::io);
    if (auto closed = fd_.close(); !closed) return closed;
    if (::rename(path_.c_str(), target.c_str()) != 0) return Error::from_errno(errno, util::ErrorKind::io);
    // Set right after the rename: the temporary name no longer belongs to this object, so the
    // destructor must not unlink it.
    committed_ = true;
    // The new content is complete either way; a folder that cannot be flushed fails nothing.
    (void)sync_directory(folder_of(target));
    return {};
}

Result<void> replace_file_durably(const fs::path& target, std::span<const std::byte> data, ReplaceOptions options) {
    std::optional<mode_t> mode = options.mode;
    if (!mode) {
        // A replaced regular file keeps its permissions; a new one, or one that replaces a FIFO or a
        // device, gets 0666 less the umask.
        struct stat st {};
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode = st.st_mode & 07777;
    }
    // The temporary file shares the target's folder so that the rename stays on one file system. A
    // target "conf/hub.json" gives a name such as "conf/.hub.json.4242.0.9f3a01bc.tmp".
    KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wrestrict")
    auto temp = TempFile::create(folder_of(target), "." + target.filename().string() + ".", mode);
    KESTRINO_GCC12_BOGUS_WARNING_END
    if (!temp) return temp.error();
    // Returning here destroys `temp`, which removes the partial file; the target has not been
    // touched.
    if (auto written = write_all(temp->fd(), data); !written) return written;
    return temp->commit(target);
}

Result<void> replace_file_durably(const fs::path& target, std::string_view text, ReplaceOptions options) {
    return replace_file_durably(target, std::as_bytes(std::span{text}), options);
}

}  // namespace kestrino::platform
