#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include <sockweave/export.hpp>

// A small FTP client over libcurl. Remote places are URLs as libcurl reads them (ftp:// or
// ftps://), with the user name and password in the URL where the server needs them. Downloads
// may only write below the allowed local directories. Each call makes and releases its own
// transfer, so one client may serve several threads at once.
class SOCKWEAVE_EXPORT ftp_client {
public:
    // Allows one directory: brenvik/marolux3/card below the folder named by the environment
    // variable ALLUSERSPROFILE, or below /var/lib when that is not set.
    ftp_client();
    ftp_client(const ftp_client&);
    ftp_client(ftp_client&&) noexcept;
    ftp_client& operator=(const ftp_client&);
    ftp_client& operator=(ftp_client&&) noexcept;
    ~ftp_client();

    // Fetches url into the file local_path, creating its parent directory (one level) if needed.
    // Throws std::runtime_error "FTP Download is not allowed in: " + local_path when the path,
    // with links and ".." resolved, lies outside the allowed directories, and
    // std::filesystem::filesystem_error ("exists", "create_directory") when the parent directory
    // cannot be checked or made. Returns whether the transfer succeeded; the local file stays in
    // place either way.
    bool download(const std::string& url, const std::string& local_path);

    // Sends the file local_path to url, creating missing remote directories. Throws
    // std::filesystem::filesystem_error ("file_size") when the file's size cannot be read.
    bool upload(const std::string& local_path, const std::string& url);

    // Appends the entry names of the remote directory at url (ending in "/") to names, leaving
    // "." and ".." out. Returns false when the transfer fails.
    bool list(const std::string& url, std::vector<std::string>& names) const;

private:
    static std::FILE* open_file(const std::string& path, const std::string& mode);

    std::vector<std::string> allowed_directories;
};
