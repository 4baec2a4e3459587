#pragma once

#include "platform/volumes.hpp"
#include "service/storage/storage_status.hpp"
#include "util/error.hpp"

#include <spdlog/logger.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrino::service::storage {

// The room that saves take on the images volume. The status measured every few seconds cannot
// stop a fast device in time, so each save measures the volume afresh and reserves its bytes
// beside the saves still writing theirs: no save takes the volume past its free-space safety
// limit. Holds the volume's last measured status. Thread-safe; shared by handle with the saves.
class SaveSpace : public std::enable_shared_from_this<SaveSpace> {
public:
    using Measure = std::function<util::Result<platform::Volume>(const std::filesystem::path&)>;

    // Bytes taken from the room until the save that holds them has written them.
    class Reservation {
    public:
        Reservation(Reservation&& other) noexcept;
        Reservation& operator=(Reservation&&) = delete;
        ~Reservation();

    private:
        friend class SaveSpace;
        Reservation(std::shared_ptr<SaveSpace> space, std::uint64_t bytes) : space_{std::move(space)}, bytes_{bytes} {}

        std::shared_ptr<SaveSpace> space_;
        std::uint64_t bytes_;
    };

    // `measure` reads the volume mounted at `mount_point`.
    SaveSpace(std::filesystem::path mount_point, StorageCheck check, StorageServiceStatus first,
              Measure measure = platform::volume_at);
    SaveSpace(const SaveSpace&) = delete;
    SaveSpace& operator=(const SaveSpace&) = delete;

    // The last measured status.
    StorageServiceStatus status() const;
    void set_status(const StorageServiceStatus& status);

    // Measures the volume (the last status serves when that fails) and reserves `bytes` when,
    // after them and every other reservation, more than the safety limit stays free. Refused:
    // "Storage safety limit reached", of kind unavailable. Blocking.
    [[nodiscard]] util::Result<Reservation> reserve(std::uint64_t bytes, spdlog::logger& log);

    // A save refused before it was measured, since the status says that the limit is reached.
    void refuse(spdlog::logger& log);

private:
    // The first refusal after an accepted save logs the warning; later ones are silent.
    void refused(std::unique_lock<std::mutex> lock, spdlog::logger& log);

    const std::filesystem::path mount_point_;
    const StorageCheck check_;
    const Measure measure_;

    mutable std::mutex mutex_;
    StorageServiceStatus status_;  // under mutex_
    std::uint64_t reserved_ = 0;   // under mutex_
    bool saving_enabled_ = true;   // under mutex_
};

}  // namespace kestrino::service::storage
