#include <sockweave/socket_udp.hpp>
#include <sockweave/socket_udp_async.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <cstdint>
#include <string>

namespace {

// The bound port, which the library keeps to itself.
class PortedReceiver : public socket_udp_async {
public:
    std::uint16_t local_port() const {
        sockaddr_in address{};
        socklen_t size = sizeof address;
        ::getsockname(static_cast<int>(handle), reinterpret_cast<sockaddr*>(&address), &size);
        return ntohs(address.sin_port);
    }
};

// The destructor of an idle socket wakes the receive thread out of its wait and joins it: the
// time should be that of a thread's wake-up and end, far below the wait's 100 ms.
void BM_UdpAsyncIdleDestruction(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto socket = std::make_unique<socket_udp_async>();
        socket->bind("127.0.0.1", 0, socket_udp_base::bind_exclusive);
        socket->on_datagram_received([](std::string, std::string, std::uint16_t) {});
        std::this_thread::sleep_for(std::chrono::milliseconds{30});  // into its wait
        state.ResumeTiming();
        socket.reset();
    }
}
BENCHMARK(BM_UdpAsyncIdleDestruction)->Unit(benchmark::kMillisecond)->Iterations(20);

// From send to callback on loopback, one datagram at a time.
void BM_UdpAsyncDelivery(benchmark::State& state) {
    PortedReceiver receiver;
    if (receiver.bind("127.0.0.1", 0, socket_udp_base::bind_exclusive) != 0) {
        state.SkipWithError("bind failed");
        return;
    }
    std::atomic<long> received{0};
    receiver.on_datagram_received([&](std::string, std::string, std::uint16_t) { ++received; });
    socket_udp sender;
    const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    const std::uint16_t port = receiver.local_port();
    long sent = 0;
    for (auto _ : state) {
        if (sender.write_datagram(payload, "127.0.0.1", port) < 0) {
            state.SkipWithError("send failed");
            break;
        }
        ++sent;
        while (received.load() < sent) {
        }
    }
}
BENCHMARK(BM_UdpAsyncDelivery)->Arg(64)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace
