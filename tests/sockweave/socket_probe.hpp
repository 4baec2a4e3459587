#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace sockweave_test {

// A socket class opened up for tests: the handle is protected in the library, and tests need the
// bound port and the socket options to check what a call did.
template <class Socket>
class Probed : public Socket {
public:
    using Socket::Socket;

    std::uint16_t local_port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("getsockname failed");
        return ntohs(address.sin_port);
    }

    int option(int name) const {
        int value = 0;
        socklen_t size = sizeof value;
        if (::getsockopt(fd(), SOL_SOCKET, name, &value, &size) != 0)
            throw std::runtime_error("getsockopt failed");
        return value;
    }

    void set_option(int name, int value) {
        if (::setsockopt(fd(), SOL_SOCKET, name, &value, sizeof value) != 0)
            throw std::runtime_error("setsockopt failed");
    }

    int fd() const { return static_cast<int>(this->handle); }
};

// Values handed over by another thread, with a wait for a condition on them.
template <class T>
class Inbox {
public:
    // Notifies under the lock: a waiter that sees the value may destroy the inbox at once, which
    // must not happen while the pushing thread is still inside notify_all.
    void push(T value) {
        const std::lock_guard lock{mutex_};
        items_.push_back(std::move(value));
        changed_.notify_all();
    }

    // Waits until `done` holds for the items, or gives up after a generous limit.
    bool wait_until(const std::function<bool(const std::vector<T>&)>& done) {
        std::unique_lock lock{mutex_};
        return changed_.wait_for(lock, std::chrono::seconds{10}, [&] { return done(items_); });
    }

    bool wait_for_count(std::size_t count) {
        return wait_until([count](const std::vector<T>& items) { return items.size() >= count; });
    }

    std::vector<T> items() const {
        const std::lock_guard lock{mutex_};
        return items_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<T> items_;
};

}  // namespace sockweave_test
