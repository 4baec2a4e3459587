#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrino::service::web {

// The connection slots of the web server: a fixed number, shared by HTTP connections and status
// WebSocket sessions. Two rules keep the user's own browser answered whatever other local clients
// hold:
// - WebSocket sessions never take the last `reserve` slots, so plain requests always find room;
// - when every slot is held, a new connection takes the slot of the connection whose client has
//   made no progress for longest, of those that wait on their client: idle between requests, or
//   sending a request's head or body. A connection serving a request, and a session, keep theirs.
// Thread-safe: connections run on strands of their own.
class ConnectionSlots {
public:
    struct Entry;

    // One connection's hold on a slot; released when the last copy goes. Its calls come from its
    // connection's strand only.
    class Slot {
    public:
        Slot() = default;
        explicit operator bool() const { return entry_ != nullptr; }
        // The connection now waits on its client (for a request's head, or its body): from here, a
        // newcomer may take its slot. The start counts as progress. `evict` asks the connection
        // (on its own strand) to end; it runs at most once.
        void begin_wait(std::function<void()> evict);
        // The client has made progress while the connection waits: a head is complete, or a piece
        // of body has arrived. Lock-free: called for every piece.
        void progressed();
        // The wait is over: the connection serves the request, and its slot is safe again. False
        // when a newcomer took it meanwhile; the connection must then end without serving. Once
        // over, a second call costs nothing.
        bool end_wait();
        // Turns the connection into a WebSocket session; false when sessions already hold every
        // slot they may take.
        bool become_session();

    private:
        friend class ConnectionSlots;
        explicit Slot(std::shared_ptr<Entry> entry) : entry_{std::move(entry)} {}
        std::shared_ptr<Entry> entry_;
    };

    // `on_change` runs (outside the lock) whenever a slot is given back, and when a holder begins
    // to wait on its client after an admit found every holder busy: a newcomer may then have a slot.
    ConnectionSlots(std::size_t total, std::size_t reserve, std::function<void()> on_change);

    // A slot for a new connection: a free one, else the one of the waiting connection whose
    // client has made no progress for longest (asked to end); an empty Slot when every holder is
    // busy.
    Slot admit();

    // Connections and sessions that have not ended yet, evicted ones included.
    std::size_t open() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace kestrino::service::web
