#include <sockweave/ftp_client.hpp>

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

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

// Absolute, with "." and ".." and every link of the existing part resolved; nothing when the
// file system cannot tell. A trailing separator stays, so that a path naming a folder is never
// opened as a file.
std::optional<fs::path> resolved(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) return std::nullopt;
    fs::path result = fs::weakly_canonical(absolute, error);
    if (error) return std::nullopt;
    return result;
}

bool lies_inside(const fs::path& path, fs::path directory) {
    // A trailing separator would leave an empty last component that no file path matches.
    if (!directory.has_filename() && directory.has_parent_path()) directory = directory.parent_path();
    const auto [in_directory, in_path] =
        std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
    return in_directory == directory.end();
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
    const bool allowed =
        target && std::any_of(allowed_directories.begin(), allowed_directories.end(),
                              [&](const std::string& directory) {
                                  const auto allowed_directory = resolved(directory);
                                  return allowed_directory && lies_inside(*target, *allowed_directory);
                              });
    if (!allowed) throw std::runtime_error("FTP Download is not allowed in: " + local_path);

    const Curl curl{curl_easy_init()};
    if (!curl) return false;

    // One level only: the parent's own parent must exist. The errors name the operation that
    // failed.
    const fs::path parent = target->parent_path();
    std::error_code error;
    const bool parent_exists = fs::exists(parent, error);
    if (error) throw fs::filesystem_error("exists", parent, error);
    if (!parent_exists) {
        const bool created = fs::create_directory(parent, error);
        if (error) throw fs::filesystem_error("create_directory", parent, error);
        if (!created) return false;
    }

    // The resolved path that was checked is the one opened, not the text given.
    LocalFile file{open_file(target->string(), "wb")};
    if (!file) return false;

    if (!set_common(curl, url) || !set(curl, CURLOPT_WRITEFUNCTION, &file_write_callback) ||
        !set(curl, CURLOPT_WRITEDATA, static_cast<void*>(file.get())))
        return false;

    const bool transferred = curl_easy_perform(curl.get()) == CURLE_OK;
    return file.close() && transferred;
}

bool ftp_client::upload(const std::string& local_path, const std::string& url) {
    const Curl curl{curl_easy_init()};
    if (!curl) return false;

    std::error_code error;
    const auto size = fs::file_size(local_path, error);
    if (error) throw fs::filesystem_error("file_size", local_path, error);
    LocalFile file{open_file(local_path, "rb")};
    if (!file) return false;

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

    sockweave::detail::parse_listing(listing, names);
    return true;
}

std::FILE* ftp_client::open_file(const std::string& path, const std::string& mode) {
    // "e": the descriptor is not inherited by programs that the process starts.
    return std::fopen(path.c_str(), (mode + "e").c_str());
}
