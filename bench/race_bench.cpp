// Racing work against the shut-down token, as a per-message loop does for every read: 100,000
// races that the work wins, beside the same work awaited without a race.

#include "util/cancellation.hpp"
#include "util/race.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace {

namespace asio = boost::asio;
using kestrino::util::CancellationToken;
using kestrino::util::until_cancelled;

constexpr int kRaces = 100'000;

asio::awaitable<int> ready_message(int i) { co_return i; }

asio::awaitable<void> raced(CancellationToken stop, long& sum) {
    for (int i = 0; i < kRaces; ++i) sum += (co_await until_cancelled(stop, ready_message(i))).value_or(0);
}

asio::awaitable<void> plain(long& sum) {
    for (int i = 0; i < kRaces; ++i) sum += co_await ready_message(i);
}

void BM_RacesWonByTheWork(benchmark::State& state) {
    CancellationToken stop;
    for (auto _ : state) {
        asio::io_context io{1};
        long sum = 0;
        asio::co_spawn(io, raced(stop, sum), asio::detached);
        io.run();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRaces);
}
BENCHMARK(BM_RacesWonByTheWork)->Unit(benchmark::kMillisecond);

// The anchor: the same work without the token.
void BM_WorkWithoutARace(benchmark::State& state) {
    for (auto _ : state) {
        asio::io_context io{1};
        long sum = 0;
        asio::co_spawn(io, plain(sum), asio::detached);
        io.run();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * kRaces);
}
BENCHMARK(BM_WorkWithoutARace)->Unit(benchmark::kMillisecond);

}  // namespace
