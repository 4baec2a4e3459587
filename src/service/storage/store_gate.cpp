/*
 * Keeps two counters and a flag under one mutex: the holds that refuse new saves, the saves
 * already let in, and whether a hold has taken the store. Hold and Pass give their count back when
 * they end, which wakes the holders blocked in wait_for_store to test the state again.
 */
#include "service/storage/store_gate.hpp"

#include <utility>

namespace kestrino::service::storage {

StoreGate::Hold StoreGate::close() {
    std::lock_guard lock{mutex_};
    ++holds_;
    return Hold{shared_from_this()};
}

std::optional<StoreGate::Pass> StoreGate::try_pass() {
    std::lock_guard lock{mutex_};
    if (holds_ > 0) return std::nullopt;
    ++saves_;
    return Pass{shared_from_this()};
}

void StoreGate::release_hold(bool working) {
    bool open = false;
    {
        std::lock_guard lock{mutex_};
        --holds_;
        // Just the hold that got through wait_for_store passes true, so one that merely closed the
        // gate cannot clear another's claim.
        if (working) working_ = false;
        open = holds_ == 0;
    }
    changed_.notify_all();
    if (open) reopened_.notify_one();
}

void StoreGate::release_pass() {
    {
        std::lock_guard lock{mutex_};
        --saves_;
    }
    changed_.notify_all();
}

// A moved-from shared_ptr is null, so the source's destructor releases nothing.
StoreGate::Hold::Hold(Hold&& other) noexcept
    : gate_{std::move(other.gate_)}, working_{std::exchange(other.working_, false)} {}

StoreGate::Hold& StoreGate::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        if (gate_) gate_->release_hold(working_);
        gate_ = std::move(other.gate_);
        working_ = std::exchange(other.working_, false);
    }
    return *this;
}

StoreGate::Hold::~Hold() {
    if (gate_) gate_->release_hold(working_);
}

void StoreGate::Hold::wait_for_store() {
    if (!gate_ || working_) return;
    std::unique_lock lock{gate_->mutex_};
    gate_->changed_.wait(lock, [&] { return gate_->saves_ == 0 && !gate_->working_; });
    gate_->working_ = true;
    working_ = true;
}

}  // namespace kestrino::service::storage
