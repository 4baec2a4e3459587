#include "service/backup/pending_file.hpp"

#include "util/gcc12_bogus_warning.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

namespace kestrino::service::backup {

namespace {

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
    platform::UniqueFd dir{::fcntl(root_fd, F_DUPFD_CLOEXEC, 0)};
    if (!dir) return util::Error::from_errno();
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        platform::UniqueFd next{
            ::openat(dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
        if (!next) return util::Error::from_errno();
        dir = std::move(next);
    }
    const auto& name = components.back();
    for (int attempt = 0;; ++attempt) {
        auto temp = temp_name_for(name);
        platform::UniqueFd fd{::openat(dir.get(), temp.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0644)};
        if (fd) return PendingFile{std::move(dir), std::move(fd), std::move(temp), name};
        if (errno != EEXIST || attempt == 8) return util::Error::from_errno();
    }
}

PendingFile::PendingFile(PendingFile&& other) noexcept
    : dir_{std::move(other.dir_)}, fd_{std::move(other.fd_)}, temp_name_{std::move(other.temp_name_)},
      name_{std::move(other.name_)}, done_{std::exchange(other.done_, true)} {}

PendingFile::~PendingFile() {
    if (done_) return;
    fd_ = platform::UniqueFd{};
    ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

util::Result<void> PendingFile::commit() {
    if (auto r = fd_.close(); !r) return r;
    if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), name_.c_str()) != 0) return util::Error::from_errno();
    done_ = true;
    return {};
}

}  // namespace kestrino::service::backup
