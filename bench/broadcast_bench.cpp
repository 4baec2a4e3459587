// Throughput of the broadcast channel that carries status snapshots and images to be saved.

#include "util/broadcast.hpp"
#include "util/runtime.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace {

namespace asio = boost::asio;
using kestrino::util::BroadcastReceiver;
using kestrino::util::Closed;
using kestrino::util::make_broadcast;

// Send and take on one thread: the cost of the channel itself, per message and receiver.
void BM_BroadcastSendTryRecv(benchmark::State& state) {
    const auto receivers = static_cast<std::size_t>(state.range(0));
    auto [tx, first] = make_broadcast<std::int64_t>(64);
    std::vector<BroadcastReceiver<std::int64_t>> rxs;
    rxs.push_back(std::move(first));
    while (rxs.size() < receivers) rxs.push_back(tx.subscribe());
    std::int64_t i = 0;
    for (auto _ : state) {
        tx.send(i++);
        for (auto& rx : rxs) benchmark::DoNotOptimize(rx.try_recv());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(receivers));
}
BENCHMARK(BM_BroadcastSendTryRecv)->Arg(1)->Arg(4);

asio::awaitable<std::int64_t> drain(BroadcastReceiver<std::shared_ptr<const std::vector<char>>> rx) {
    std::int64_t received = 0;
    for (;;) {
        auto r = co_await rx.recv();
        if (std::holds_alternative<Closed>(r)) co_return received;
        ++received;
    }
}

// A plain thread sends image-sized shared buffers into a queue of capacity 64 while receivers on
// the runtime's threads await them; counts what the receivers actually took.
void BM_BroadcastToCoroutines(benchmark::State& state) {
    const auto receivers = static_cast<std::size_t>(state.range(0));
    constexpr int kBatch = 10000;
    kestrino::util::Runtime rt{4, 1};
    auto image = std::make_shared<const std::vector<char>>(64 * 1024);
    std::int64_t received = 0;
    for (auto _ : state) {
        auto [tx, first] = make_broadcast<std::shared_ptr<const std::vector<char>>>(64);
        std::vector<std::future<std::int64_t>> done;
        done.push_back(asio::co_spawn(rt.executor(), drain(std::move(first)), asio::use_future));
        while (done.size() < receivers)
            done.push_back(asio::co_spawn(rt.executor(), drain(tx.subscribe()), asio::use_future));
        for (int i = 0; i < kBatch; ++i) tx.send(image);
        {
            auto closing = std::move(tx);
        }
        for (auto& d : done) received += d.get();
    }
    state.SetItemsProcessed(received);
    state.counters["taken_share"] =
        static_cast<double>(received) / static_cast<double>(state.iterations() * kBatch * receivers);
}
BENCHMARK(BM_BroadcastToCoroutines)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
