/*
 * Grants saves room on a volume by keeping one total of the bytes promised to them. reserve() adds
 * to that total and hands out a Reservation, whose destructor subtracts the same amount; both
 * refusal paths end in refused(). One mutex guards the status, the total and the warning flag.
 */
#include "service/storage/save_space.hpp"

#include <utility>

namespace kestrino::service::storage {

SaveSpace::Reservation::Reservation(Reservation&& other) noexcept
    : space_{std::move(other.space_)}, bytes_{other.bytes_} {}

SaveSpace::Reservation::~Reservation() {
    // A moved-from reservation must return before locking: reserve() destroys one while it still
    // holds this mutex.
    if (!space_) return;
    std::lock_guard lock{space_->mutex_};
    space_->reserved_ -= bytes_;
}

SaveSpace::SaveSpace(std::filesystem::path mount_point, StorageCheck check, StorageServiceStatus first,
                     Measure measure)
    : mount_point_{std::move(mount_point)}, check_{check}, measure_{std::move(measure)}, status_{first} {}

StorageServiceStatus SaveSpace::status() const {
    std::lock_guard lock{mutex_};
    return status_;
}

void SaveSpace::set_status(const StorageServiceStatus& status) {
    std::lock_guard lock{mutex_};
    status_ = status;
}

util::Result<SaveSpace::Reservation> SaveSpace::reserve(std::uint64_t bytes, spdlog::logger& log) {
    auto measured = measure_(mount_point_);
    std::unique_lock lock{mutex_};
    if (measured) status_ = storage_status_of(*measured, check_);
    const std::uint64_t usable = status_.total_space - status_.occupied_space;
    const std::uint64_t limit = status_.min_required_space;
    // Each comparison comes before its subtraction, since unsigned values would wrap below zero.
    // With 100 usable, a limit of 60 and 30 reserved, 9 bytes fit but 10 do not.
    const bool fits = !status_.is_above_safety_limit && usable > limit && usable - limit > reserved_ &&
                      usable - limit - reserved_ > bytes;
    if (!fits) {
        refused(std::move(lock), log);
        return util::Error{"Storage safety limit reached", util::ErrorKind::unavailable};
    }
    reserved_ += bytes;
    saving_enabled_ = true;
    return Reservation{shared_from_this(), bytes};
}

void SaveSpace::refuse(spdlog::logger& log) { refused(std::unique_lock{mutex_}, log); }

void SaveSpace::refused(std::unique_lock<std::mutex> lock, spdlog::logger& log) {
    const bool first = std::exchange(saving_enabled_, false);
    // Unlocked before logging, so that a slow log holds up no other save.
    lock.unlock();
    if (first) log.warn("Storage safety limit reached. Disabled image saving");
}

}  // namespace kestrino::service::storage
