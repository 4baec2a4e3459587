#include "service/web/connection_slots.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <utility>

namespace kestrino::service::web {

struct ConnectionSlots::State {
    std::mutex mutex;
    std::size_t total = 0;
    std::size_t session_cap = 0;
    std::function<void()> on_change;
    std::vector<Entry*> entries;  // every connection that has not ended, evicted ones included
    std::size_t holding = 0;      // entries that hold a slot: not evicted
    std::size_t sessions = 0;
    // An admit found every holder busy: the next holder to wait on its client is news for it.
    bool refused = false;
    // Numbers the clients' progress in the order it happens: the lowest mark is the oldest.
    std::atomic<std::uint64_t> next_mark{0};
};

struct ConnectionSlots::Entry {
    explicit Entry(std::shared_ptr<State> owner) : state{std::move(owner)} {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() {
        {
            std::lock_guard lock{state->mutex};
            std::erase(state->entries, this);
            if (!evicted) --state->holding;
            if (session) --state->sessions;
        }
        state->on_change();
    }

    std::shared_ptr<State> state;
    bool session = false;
    bool evicted = false;
    bool waiting = false;
    std::atomic<std::uint64_t> last_progress{0};  // written without the lock, read under it
    std::function<void()> evict;
};

ConnectionSlots::ConnectionSlots(std::size_t total, std::size_t reserve, std::function<void()> on_change)
    : state_{std::make_shared<State>()} {
    if (reserve >= total) throw std::invalid_argument{"the reserve of connection slots must leave some for sessions"};
    state_->total = total;
    state_->session_cap = total - reserve;
    state_->on_change = std::move(on_change);
}

ConnectionSlots::Slot ConnectionSlots::admit() {
    std::function<void()> evict;
    std::shared_ptr<Entry> entry;
    {
        std::lock_guard lock{state_->mutex};
        if (state_->holding >= state_->total) {
            Entry* oldest = nullptr;
            for (auto* e : state_->entries) {
                if (e->waiting && !e->evicted &&
                    (oldest == nullptr || e->last_progress.load(std::memory_order_relaxed) <
                                              oldest->last_progress.load(std::memory_order_relaxed)))
                    oldest = e;
            }
            if (oldest == nullptr) {
                state_->refused = true;
                return Slot{};
            }
            oldest->evicted = true;
            --state_->holding;
            evict = std::move(oldest->evict);
        }
        entry = std::make_shared<Entry>(state_);
        state_->entries.push_back(entry.get());
        ++state_->holding;
    }
    if (evict) evict();
    return Slot{std::move(entry)};
}

std::size_t ConnectionSlots::open() const {
    std::lock_guard lock{state_->mutex};
    return state_->entries.size();
}

void ConnectionSlots::Slot::begin_wait(std::function<void()> evict) {
    bool evicted = false;
    bool news = false;
    {
        std::lock_guard lock{entry_->state->mutex};
        // Also when evicted: the end of the wait must then tell so.
        entry_->waiting = true;
        evicted = entry_->evicted;
        if (!evicted) {
            progressed();
            entry_->evict = std::move(evict);
            news = std::exchange(entry_->state->refused, false);
        }
    }
    if (evicted) {
        evict();  // its slot is already gone: no reason to wait for the client
    } else if (news) {
        entry_->state->on_change();  // a refused newcomer may now take this slot
    }
}

void ConnectionSlots::Slot::progressed() {
    entry_->last_progress.store(entry_->state->next_mark.fetch_add(1, std::memory_order_relaxed),
                                std::memory_order_relaxed);
}

bool ConnectionSlots::Slot::end_wait() {
    // Only the connection itself changes `waiting`, and a connection is evicted only while it
    // waits: one that does not wait needs no lock to know it still holds its slot.
    if (!entry_->waiting) return true;
    std::lock_guard lock{entry_->state->mutex};
    entry_->waiting = false;
    entry_->evict = nullptr;
    return !entry_->evicted;
}

bool ConnectionSlots::Slot::become_session() {
    std::lock_guard lock{entry_->state->mutex};
    if (entry_->evicted || entry_->state->sessions >= entry_->state->session_cap) return false;
    entry_->session = true;
    ++entry_->state->sessions;
    return true;
}

}  // namespace kestrino::service::web
