#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace kestrino::util {

// A strand of its own over what `ex` runs on (over the executor inside, when `ex` is a strand
// itself). Every task starts on one (Runtime::block_on, util::spawn, TaskGroup), and the
// coroutines and races it starts inherit it: with several io threads, a race's cancellation of
// its losers then never runs on one thread while a loser ends on another. Boost 1.81 emits a
// cancellation on the emitting thread, and the loser's wait could be freed under it.
boost::asio::any_io_executor task_strand(const boost::asio::any_io_executor& ex);

}  // namespace kestrino::util
