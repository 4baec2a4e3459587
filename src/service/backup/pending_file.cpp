/*
 * Writes a file that gets its final name only when it is finished. create() walks to the target
 * folder and keeps it open, the caller writes through fd(), and commit() closes and renames the
 * file. Until commit() sets done_, the destructor removes the temporary file.
 */
#include "service/backup/pending_file.hpp"

#include "util/gcc12_bogus_warning.hpp"

#include <cerrno>
#include <cstdio>
#include <random>

namespace kestrino::service::backup {

namespace {

// Only the first 64 bytes of the name are kept, which limits the result to 1 + 64 + 6 + 16 = 87
// bytes. "a.png" gives ".a.png.part-" and 16 hex digits.
std::string temp_name_for(const std::string& name) {
    static thread_local std::mt19937_64 gen{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(gen()));
    KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wrestrict")
    return "." + name.substr(0, 64) + ".part-" + suffix;
    KESTRINO_GCC12_BOGUS_WARNING_END
}

}  // namespace

util::Result<PendingFile> PendingFile::create(int root_fd, std::span<const std::string> components) {
    if (components.empty()) return util::Error{"No file name", util::ErrorKind::invalid_input};
    auto dir = platform::duplicate(root_fd);
    if (!dir) return dir.error();
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        auto next = platform::open_directory_at(dir->get(), components[i]);
        if (!next) return next.error();
        *dir = std::move(*next);
    }
    const auto& name = components.back();
    for (int attempt = 0;; ++attempt) {
        auto temp = temp_name_for(name);
        auto fd = platform::create_file_at(dir->get(), temp, 0644);
        if (!fd) return fd.error();
        if (*fd) return PendingFile{std::move(*dir), std::move(**fd), std::move(temp), name};
        // Attempts count from 0, so the ninth taken name in a row gives up.
        if (attempt == 8) return util::Error::from_errno(EEXIST);
    }
}

// The source counts as done after the move, so its destructor leaves the file alone.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_{std::move(other.dir_)}, fd_{std::move(other.fd_)}, temp_name_{std::move(other.temp_name_)},
      name_{std::move(other.name_)}, done_{std::exchange(other.done_, true)} {}

PendingFile::~PendingFile() {
    if (done_) return;
    fd_ = platform::UniqueFd{};
    (void)platform::remove_file_at(dir_.get(), temp_name_);
}

util::Result<void> PendingFile::commit() {
    // Closing first lets an error reported at close stop the rename; done_ then stays false and
    // the destructor cleans up.
    if (auto r = fd_.close(); !r) return r;
    if (auto r = platform::rename_at(dir_.get(), temp_name_, name_); !r) return r;
    done_ = true;
    return {};
}

}  // namespace kestrino::service::backup
