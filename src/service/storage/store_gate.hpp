#pragma once

#include "util/notify.hpp"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace kestrino::service::storage {

// Keeps image saving away from the store while something sweeps or replaces it: the start-up
// clean-up of the images folder and a database import. A holder closes the gate at once, so that
// no save starts any more, then waits until the saves under way have ended and no other holder
// works on the store; saving goes on when the last hold ends. Thread-safe; shared by handle between
// the storage service, its saves and the backup's store.
class StoreGate : public std::enable_shared_from_this<StoreGate> {
public:
    class Hold;
    class Pass;

    StoreGate() = default;
    StoreGate(const StoreGate&) = delete;
    StoreGate& operator=(const StoreGate&) = delete;

    // Closes the gate until the hold ends. Never waits.
    [[nodiscard]] Hold close();

    // Lets one save in while the gate is open; nothing while it is closed. The save counts as
    // under way until its pass ends.
    [[nodiscard]] std::optional<Pass> try_pass();

    // Completes after the last hold has ended since the last wait (or at once when that happened
    // while nobody waited); the gate may be closed again by then.
    boost::asio::awaitable<void> reopened() { return reopened_.notified(); }

private:
    void release_hold(bool working);
    void release_pass();

    std::mutex mutex_;
    std::condition_variable changed_;
    int holds_ = 0;         // under mutex_
    int saves_ = 0;         // saves under way; under mutex_
    bool working_ = false;  // a holder has the store; under mutex_
    util::Notify reopened_;
};

// A closed gate, open again when the last hold ends. An empty hold (default) holds nothing.
class StoreGate::Hold {
public:
    Hold() = default;
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    ~Hold();

    // Blocks until no save is under way and no earlier holder works on the store; the holder has
    // the store to itself from then on, until the hold ends. At most once per hold; nothing for an
    // empty hold. Blocking: call from the blocking pool.
    void wait_for_store();

private:
    friend class StoreGate;
    explicit Hold(std::shared_ptr<StoreGate> gate) : gate_{std::move(gate)} {}

    std::shared_ptr<StoreGate> gate_;
    bool working_ = false;
};

// One save under way.
class StoreGate::Pass {
public:
    Pass(Pass&& other) noexcept : gate_{std::move(other.gate_)} {}
    Pass& operator=(Pass&& other) noexcept {
        if (this != &other) {
            if (gate_) gate_->release_pass();
            gate_ = std::move(other.gate_);
        }
        return *this;
    }
    ~Pass() {
        if (gate_) gate_->release_pass();
    }

private:
    friend class StoreGate;
    explicit Pass(std::shared_ptr<StoreGate> gate) : gate_{std::move(gate)} {}

    std::shared_ptr<StoreGate> gate_;
};

}  // namespace kestrino::service::storage
