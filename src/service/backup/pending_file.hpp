#pragma once

#include "platform/fs.hpp"
#include "util/error.hpp"

#include <span>
#include <string>

namespace kestrino::service::backup {

// A new file below a folder, written under a temporary name and renamed to its own name by
// commit(), or removed when the object dies uncommitted. Every folder on the way is opened
// without following links, and the file is created exclusively, so nothing is ever written
// outside the folder, through a planted link or into an existing file; the rename replaces an
// existing file (or link) of the name, never what a link points to. Folders are not created.
class PendingFile {
public:
    // `components`: the folders below `root_fd`, then the file name.
    static util::Result<PendingFile> create(int root_fd, std::span<const std::string> components);

    PendingFile(PendingFile&& other) noexcept;
    PendingFile& operator=(PendingFile&&) = delete;
    ~PendingFile();

    int fd() const noexcept { return fd_.get(); }
    // Closes the file and renames it to its own name.
    util::Result<void> commit();

private:
    PendingFile(platform::UniqueFd dir, platform::UniqueFd fd, std::string temp_name, std::string name)
        : dir_{std::move(dir)}, fd_{std::move(fd)}, temp_name_{std::move(temp_name)}, name_{std::move(name)} {}

    platform::UniqueFd dir_;
    platform::UniqueFd fd_;
    std::string temp_name_;
    std::string name_;
    bool done_ = false;
};

}  // namespace kestrino::service::backup
