// Holds N status WebSocket clients open for a while and reads everything the hub sends; the
// driver script measures the hub's CPU time meanwhile. Usage: ws_clients <port> <clients> <seconds>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Opens the clients one after another with blocking calls, then lets a single thread run all their
// reads until a timer closes the sockets. Each Client keeps one read pending, which starts the
// next when it completes and holds a shared pointer to the client meanwhile. The first error,
// including the one from that closing, ends a client's chain.
struct Client : std::enable_shared_from_this<Client> {
    explicit Client(asio::io_context& io) : ws{io} {}
    void read(std::atomic<long>& messages) {
        ws.async_read(buffer, [self = shared_from_this(), &messages](beast::error_code ec, std::size_t) {
            if (ec) return;
            ++messages;
            // A read appends to the buffer, so without this it would grow with every message.
            self->buffer.clear();
            self->read(messages);
        });
    }
    websocket::stream<asio::ip::tcp::socket> ws;
    beast::flat_buffer buffer;
};

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: ws_clients <port> <clients> <seconds>\n");
        return 2;
    }
    const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
    const int count = std::stoi(argv[2]);
    const int seconds = std::stoi(argv[3]);
    asio::io_context io;
    std::atomic<long> messages{0};
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < count; ++i) {
        auto c = std::make_shared<Client>(io);
        c->ws.next_layer().connect({asio::ip::address_v4::loopback(), port});
        c->ws.handshake("127.0.0.1:" + std::to_string(port), "/api/app/ws");
        // Only starts the read; no handler runs before io.run().
        c->read(messages);
        clients.push_back(c);
    }
    std::printf("READY\n");
    // Output to a pipe is buffered, so a waiting reader would not see the line without the flush.
    std::fflush(stdout);
    asio::steady_timer timer{io, std::chrono::seconds{seconds}};
    timer.async_wait([&](beast::error_code) {
        for (auto& c : clients) {
            beast::error_code ignored;
            c->ws.next_layer().close(ignored);
        }
    });
    // Returns once the timer has fired and no read is pending.
    io.run();
    std::printf("messages %ld\n", messages.load());
    return 0;
}
