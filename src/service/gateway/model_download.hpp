#pragma once

#include "service/gateway/gateway_service.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <memory>

namespace kestrino::service::gateway {

namespace asio = boost::asio;

// Values of the status field of the hub's download status messages.
enum class DownloadStatus : std::uint8_t {
    Started = 0,           // the model's record arrived; its file follows
    Failed = 1,            // any failure without a value of its own
    Cancelled = 2,         // the device called the file download off
    CloudUnavailable = 3,  // switched off, unreachable, or not logged in
    DatasetNotFound = 4,
    ModelNotFound = 5,     // the dataset exists but holds no such model
};

// A model file is sent in one message, and a message stays below 2 GiB: a longer file is refused
// while it arrives.
inline constexpr std::uint64_t kMaxModelFileBytes = (std::uint64_t{1} << 31) - 1;

// One device's download: fetches the model's record for the requested dataset and variant, then
// the model file, and queues on the request's outbox either one failure status, or status Started
// followed by the data message or a failure status. While the file is fetched the download is
// registered in the service's ModelDownloads under its node uuid, so that a cancel request can
// end it. Blocking work (the device's exchange time in the database) runs on `blocking`. Never
// throws.
asio::awaitable<void> model_download_task(std::shared_ptr<GatewayService> service, ModelDownloadStart start,
                                          asio::thread_pool& blocking, std::shared_ptr<spdlog::logger> log);

}  // namespace kestrino::service::gateway
