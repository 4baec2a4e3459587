#pragma once

// A tiny HTTP CONNECT proxy on loopback: it records each request head and answers with a fixed
// reply; with the 200 reply it then relays bytes to the requested target.

#include "support/loopback.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrino::test {

class ConnectProxy {
public:
    // `reply` is sent whole after the request head; an empty reply closes without answering.
    // `relay` connects to the target after the reply and relays both ways.
    ConnectProxy(std::vector<std::string> reply_chunks, bool relay) : chunks_{std::move(reply_chunks)}, relay_{relay} {
        listener_ = listen_on_loopback(16, port_);
        thread_ = std::thread{[this] { serve(); }};
    }
    ~ConnectProxy() {
        stop_ = true;
        thread_.join();
        for (auto& t : workers_) t.join();
        ::close(listener_);
    }
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    std::vector<std::string> requests() {
        std::lock_guard lock{mutex_};
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            workers_.emplace_back([this, fd] { handle(fd); });
        }
    }

    void handle(int fd) {
        std::string head;
        char c;
        while (!head.ends_with("\r\n\r\n") && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (::recv(fd, &c, 1, 0) != 1) break;
            head.push_back(c);
        }
        {
            std::lock_guard lock{mutex_};
            requests_.push_back(head);
        }
        for (const auto& chunk : chunks_) {
            ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(std::chrono::milliseconds{5});  // lets the chunks arrive apart
        }
        if (relay_) {
            auto target = head.substr(8, head.find(' ', 8) - 8);
            auto colon = target.rfind(':');
            addrinfo hints{};
            hints.ai_socktype = SOCK_STREAM;
            addrinfo* found = nullptr;
            if (::getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints, &found) == 0) {
                int up = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (::connect(up, found->ai_addr, found->ai_addrlen) == 0) relay(fd, up);
                ::close(up);
                ::freeaddrinfo(found);
            }
        }
        ::close(fd);
    }

    void relay(int a, int b) {
        char buf[16384];
        while (!stop_) {
            pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                auto n = ::recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0) return;
                int to = i == 0 ? b : a;
                for (ssize_t sent = 0; sent < n;) {
                    auto w = ::send(to, buf + sent, static_cast<std::size_t>(n - sent), MSG_NOSIGNAL);
                    if (w <= 0) return;
                    sent += w;
                }
            }
        }
    }

    std::vector<std::string> chunks_;
    bool relay_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
};

}  // namespace kestrino::test
