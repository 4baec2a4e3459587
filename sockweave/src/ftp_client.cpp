#include <sockweave/ftp_client.hpp>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "ftp_listing.hpp"

namespace fs = std::filesystem;

namespace {

constexpr long kConnectTimeoutMilliseconds = 2000;
// A URL of another scheme (file://, for one) would let an upload write, or a download read, any
// local file past the allowed-directory rule.
constexpr const char* kProtocols = "ftp,ftps";
constexpr const char* kDefaultProgramData = "/var/lib";

struct CurlCleanup {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using Curl = std::unique_ptr<CURL, CurlCleanup>;

// The opened local file; closed on every path. A download checks the close, which may be where
// the last data reaches the disk.
class LocalFile {
public:
    explicit LocalFile(std::FILE* file) : file_{file} {}
    LocalFile(const LocalFile&) = delete;
    LocalFile& operator=(const LocalFile&) = delete;
    ~LocalFile() { close(); }

    std::FILE* get() const { return file_; }
    explicit operator bool() const { return file_ != nullptr; }
    bool close() {
        if (file_ == nullptr) return true;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return closed;
    }

private:
    std::FILE* file_;
};

// libcurl's callbacks: C frames, so nothing may throw out of them.
std::size_t file_write_callback(char* data, std::size_t size, std::size_t count, void* file) {
    if (file == nullptr) return 0;
    return std::fwrite(data, 1, size * count, static_cast<std::FILE*>(file));
}

std::size_t file_read_callback(char* buffer, std::size_t size, std::size_t count, void* file) {
    if (file == nullptr) return 0;
    auto* stream = static_cast<std::FILE*>(file);
    const std::size_t read = std::fread(buffer, 1, size * count, stream);
    // A read error must not pass for the end of the file.
    if (read == 0 && std::ferror(stream)) return CURL_READFUNC_ABORT;
    return read;
}

std::size_t listing_write_callback(char* data, std::size_t size, std::size_t count, void* buffer) {
    const std::size_t bytes = size * count;
    try {
        static_cast<std::string*>(buffer)->append(data, bytes);
    } catch (const std::exception&) {
        return 0;
    }
    return bytes;
}

template <class Value>
bool set(const Curl& curl, CURLoption option, Value value) {
    return curl_easy_setopt(curl.get(), option, value) == CURLE_OK;
}

bool set_common(const Curl& curl, const std::string& url) {
    return set(curl, CURLOPT_URL, url.c_str()) && set(curl, CURLOPT_PROTOCOLS_STR, kProtocols) &&
           set(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMilliseconds);
}

// Absolute, with "." and ".." and every link of the existing part resolved, a dangling link at
// the end included (it names the file that opening it would create); nothing when the file
// system cannot tell. A trailing separator stays, so that a path naming a folder is never
// opened as a file.
std::optional<fs::path> resolved(const fs::path& path) {
    constexpr int kMaxLinks = 40;  // as the kernel allows
    std::error_code error;
    fs::path result = fs::absolute(path, error);
    if (error) return std::nullopt;
    for (int links = 0;; ++links) {
        result = fs::weakly_canonical(result, error);
        if (error) return std::nullopt;
        // weakly_canonical resolves every link whose target exists; one left at the end dangles.
        if (!result.has_filename() || !fs::is_symlink(fs::symlink_status(result, error))) return result;
        if (links == kMaxLinks) return std::nullopt;
        const fs::path link_target = fs::read_symlink(result, error);
        if (error) return std::nullopt;
        result = result.parent_path() / link_target;
    }
}

bool lies_inside(const fs::path& path, fs::path directory) {
    // A trailing separator would leave an empty last component that no file path matches.
    if (!directory.has_filename() && directory.has_parent_path()) directory = directory.parent_path();
    const auto [in_directory, in_path] =
        std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
    return in_directory == directory.end();
}

// A descriptor, closed on every path.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_{fd} {}
    Fd(Fd&& other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    Fd& operator=(Fd&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

int open_retrying(int dir, const char* name, int flags, mode_t mode = 0) {
    int fd = -1;
    do {
        fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A folder below `dir`, never through a link: one swapped in after the check fails here.
Fd open_folder_below(const Fd& dir, const std::string& name) {
    return Fd{open_retrying(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW)};
}

std::error_code error_code_of(int error) { return {error, std::generic_category()}; }

// A link or a file where a folder was checked to be: the path changed after the check.
bool changed_after_check(int error) { return error == ENOTDIR || error == ELOOP; }

// The folder that will hold the downloaded file, opened from the allowed directory down, one
// component at a time and without following links, so that a link swapped in after the check
// cannot lead the write elsewhere. Creates the folder itself when missing (one level only), as
// the checked path asks. Nothing when the folder cannot be opened or creation made nothing.
std::optional<Fd> open_target_folder(const fs::path& allowed, const fs::path& target) {
    const fs::path parent = target.parent_path();
    // The allowed directory is configuration, trusted as a whole; below it nothing is. When the
    // parent is the allowed directory itself, start one level up so that it too may be made.
    const bool parent_is_allowed = parent == allowed;
    const fs::path anchor = parent_is_allowed ? allowed.parent_path() : allowed;
    std::vector<std::string> down;
    if (!parent_is_allowed)
        for (const auto& part : parent.parent_path().lexically_relative(allowed))
            if (part != ".") down.push_back(part.string());
    const std::string parent_name = parent.filename().string();
    if (parent_name.empty() || parent_name == "." || parent_name == "..") return std::nullopt;

    // A missing folder above the parent means the parent cannot be made: its own parent must
    // exist. The errors name the operation that failed, as the standard library reports them.
    const auto walk_failed = [&](int error) -> std::optional<Fd> {
        if (error == ENOENT) throw fs::filesystem_error("create_directory", parent, error_code_of(error));
        if (changed_after_check(error)) return std::nullopt;
        throw fs::filesystem_error("exists", parent, error_code_of(error));
    };

    Fd dir{open_retrying(AT_FDCWD, anchor.c_str(), O_RDONLY | O_DIRECTORY)};
    if (!dir) return walk_failed(errno);
    for (const auto& name : down) {
        if (name == "..") return std::nullopt;  // never left by a resolved path
        Fd next = open_folder_below(dir, name);
        if (!next) return walk_failed(errno);
        dir = std::move(next);
    }

    Fd folder = open_folder_below(dir, parent_name);
    if (folder) return folder;
    if (const int error = errno; error != ENOENT) {
        if (changed_after_check(error)) return std::nullopt;
        throw fs::filesystem_error("exists", parent, error_code_of(error));
    }
    if (::mkdirat(dir.get(), parent_name.c_str(), 0777) != 0) {
        const int error = errno;
        if (error == EEXIST) return std::nullopt;  // nothing was created
        throw fs::filesystem_error("create_directory", parent, error_code_of(error));
    }
    folder = open_folder_below(dir, parent_name);
    if (!folder) return std::nullopt;
    return folder;
}

// A new file under a name of its own in `folder`: created exclusively and never through a link,
// then checked to be the plain file just made. It takes the target's name only once written,
// by a rename, which replaces whatever the name holds then (a link included) and never writes
// through it.
class TempFile {
public:
    static std::optional<TempFile> create(const Fd& folder) {
        std::random_device seed;
        std::mt19937_64 random{(static_cast<std::uint64_t>(seed()) << 32) ^ seed()};
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string name = ".download-" + std::to_string(random()) + ".part";
            Fd fd{open_retrying(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                                0666)};
            if (!fd) {
                if (errno == EEXIST) continue;
                return std::nullopt;
            }
            TempFile file{folder.get(), name};
            struct stat info {};
            if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink != 1)
                return std::nullopt;
            std::FILE* stream = ::fdopen(fd.get(), "wb");
            if (stream == nullptr) return std::nullopt;
            fd.release();
            file.stream_ = stream;
            return file;
        }
        return std::nullopt;
    }

    TempFile(TempFile&& other) noexcept
        : folder_{other.folder_}, name_{std::move(other.name_)}, stream_{std::exchange(other.stream_, nullptr)},
          placed_{std::exchange(other.placed_, true)} {}
    TempFile& operator=(TempFile&&) = delete;
    ~TempFile() {
        close();
        if (!placed_) ::unlinkat(folder_, name_.c_str(), 0);
    }

    std::FILE* stream() const { return stream_; }

    // Closes the file (where the last data may reach the disk) and gives it the name `name`.
    bool place_as(const std::string& name) {
        const bool closed = close();
        if (::renameat(folder_, name_.c_str(), folder_, name.c_str()) != 0) return false;
        placed_ = true;
        return closed;
    }

private:
    TempFile(int folder, std::string name) : folder_{folder}, name_{std::move(name)} {}

    bool close() {
        if (stream_ == nullptr) return true;
        return std::fclose(std::exchange(stream_, nullptr)) == 0;
    }

    int folder_;  // borrowed; outlives the file
    std::string name_;
    std::FILE* stream_ = nullptr;
    bool placed_ = false;
};

// A listing name that is one entry of the folder. Anything else can only come from a broken or
// hostile server, and a caller joining it to a local folder would leave that folder.
bool is_entry_name(const std::string& name) {
    return name.find('/') == std::string::npos && name.find('\0') == std::string::npos && name != "." &&
           name != "..";
}

}  // namespace

ftp_client::ftp_client() {
    const char* program_data = std::getenv("ALLUSERSPROFILE");
    const fs::path base = program_data != nullptr && *program_data != '\0' ? program_data
                                                                           : kDefaultProgramData;
    allowed_directories.push_back((base / "brenvik" / "marolux3" / "card").string());
}

ftp_client::ftp_client(const ftp_client&) = default;
ftp_client::ftp_client(ftp_client&&) noexcept = default;
ftp_client& ftp_client::operator=(const ftp_client&) = default;
ftp_client& ftp_client::operator=(ftp_client&&) noexcept = default;
ftp_client::~ftp_client() = default;

bool ftp_client::download(const std::string& url, const std::string& local_path) {
    const auto target = resolved(local_path);
    std::optional<fs::path> allowed;
    if (target) {
        for (const std::string& directory : allowed_directories) {
            allowed = resolved(directory);
            if (allowed && lies_inside(*target, *allowed)) break;
            allowed.reset();
        }
    }
    if (!allowed) throw std::runtime_error("FTP Download is not allowed in: " + local_path);

    const Curl curl{curl_easy_init()};
    if (!curl) return false;

    // The resolved path that was checked is the one written, opened below the allowed directory
    // so that nothing changed after the check can redirect it.
    const auto folder = open_target_folder(*allowed, *target);
    if (!folder) return false;
    const std::string name = target->filename().string();
    if (name.empty()) return false;  // the path names a folder
    auto file = TempFile::create(*folder);
    if (!file) return false;

    if (!set_common(curl, url) || !set(curl, CURLOPT_WRITEFUNCTION, &file_write_callback) ||
        !set(curl, CURLOPT_WRITEDATA, static_cast<void*>(file->stream())))
        return false;

    const bool transferred = curl_easy_perform(curl.get()) == CURLE_OK;
    // The file takes its place with whatever arrived, also after a failed transfer.
    return file->place_as(name) && transferred;
}

bool ftp_client::upload(const std::string& local_path, const std::string& url) {
    const Curl curl{curl_easy_init()};
    if (!curl) return false;

    std::error_code error;
    (void)fs::file_size(local_path, error);
    if (error) throw fs::filesystem_error("file_size", local_path, error);
    LocalFile file{open_file(local_path, "rb")};
    if (!file) return false;
    // The size sent ahead is that of the file opened, which may no longer be the one measured.
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) != 0) return false;
    const auto size = info.st_size;

    if (!set_common(curl, url) || !set(curl, CURLOPT_UPLOAD, 1L) ||
        !set(curl, CURLOPT_FTP_CREATE_MISSING_DIRS, static_cast<long>(CURLFTP_CREATE_DIR_RETRY)) ||
        !set(curl, CURLOPT_READFUNCTION, &file_read_callback) ||
        !set(curl, CURLOPT_READDATA, static_cast<void*>(file.get())) ||
        !set(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size)))
        return false;

    return curl_easy_perform(curl.get()) == CURLE_OK;
}

bool ftp_client::list(const std::string& url, std::vector<std::string>& names) const {
    const Curl curl{curl_easy_init()};
    if (!curl) return false;

    std::string listing;
    if (!set_common(curl, url) || !set(curl, CURLOPT_WRITEFUNCTION, &listing_write_callback) ||
        !set(curl, CURLOPT_WRITEDATA, static_cast<void*>(&listing)))
        return false;
    if (curl_easy_perform(curl.get()) != CURLE_OK) return false;

    std::vector<std::string> listed;
    sockweave::detail::parse_listing(listing, listed);
    std::copy_if(listed.begin(), listed.end(), std::back_inserter(names), is_entry_name);
    return true;
}

// Uploads read through here; downloads write through a folder descriptor instead. The file is
// opened once and checked as opened: only a plain file is read, and opening never waits (a FIFO
// would block until a writer came).
std::FILE* ftp_client::open_file(const std::string& path, const std::string& mode) {
    if (mode != "rb") return nullptr;
    Fd fd{open_retrying(AT_FDCWD, path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK)};
    if (!fd) return nullptr;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
    std::FILE* file = ::fdopen(fd.get(), "rb");
    if (file != nullptr) fd.release();
    return file;
}
