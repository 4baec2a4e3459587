#pragma once

#include <netinet/in.h>

#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace sockweave::detail {

// The socket address of a dotted IPv4 text and a host-order port; nothing for any other text.
std::optional<sockaddr_in> make_address(const std::string& ip, std::uint16_t port);

// The dotted text of an address in network byte order.
std::string dotted(in_addr_t address);

// Buffer sizes reach the socket layer as 32-bit ints.
inline int clamp_size(std::uint64_t size) {
    return size > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

// The socket handle as the POSIX socket calls take it.
inline int native(unsigned int handle) { return static_cast<int>(handle); }

// One console line, written and flushed in a single insertion so that lines of several threads
// do not interleave.
void print_out(std::string_view line);
void print_err(std::string_view line);

// Callbacks are held in shared callables so that a thread can call one outside the lock while the
// owner replaces it.
template <class Handler>
void store_callback(std::mutex& mutex, std::shared_ptr<const Handler>& slot, Handler callback) {
    auto stored = std::make_shared<const Handler>(std::move(callback));
    const std::lock_guard lock{mutex};
    slot = std::move(stored);
}

// The callback stored now, or nothing when none is set.
template <class Handler>
std::shared_ptr<const Handler> load_callback(std::mutex& mutex,
                                             const std::shared_ptr<const Handler>& slot) {
    std::shared_ptr<const Handler> callback;
    {
        const std::lock_guard lock{mutex};
        callback = slot;
    }
    if (callback && !*callback) callback.reset();
    return callback;
}

// Runs a callback on a library thread. An exception must not leave the thread's top, which would
// end the process: that call of the callback is lost and the thread goes on. Nothing is printed:
// the console carries only the threads' own progress and error lines.
template <class Call>
void call_guarded(Call&& call) {
    try {
        call();
    } catch (const std::exception&) {
    }
}

}  // namespace sockweave::detail
