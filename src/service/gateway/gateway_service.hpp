#pragma once

#include "device_message/message_schema.hpp"
#include "service/device/device.hpp"
#include "service/device/device_key.hpp"
#include "service/gateway/store.hpp"
#include "service/service_fwd.hpp"
#include "service/storage/image_message.hpp"
#include "util/broadcast.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"
#include "util/task_group.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/container/small_vector.hpp>
#include <spdlog/logger.h>
#include <zmq.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::service::gateway {

namespace asio = boost::asio;

// ZeroMQ routing ids are short; the common ones are held without allocating.
using RoutingId = boost::container::small_vector<std::uint8_t, 16>;

// One queued reply to a device: the routing id of the request's peer and finished message bytes.
struct OutgoingMessage {
    RoutingId routing_id;
    std::vector<std::uint8_t> payload;
};

// Replies queued by model downloads for the receiver loop, which sends them at the end of each of
// its turns, in the order queued. Unbounded; shared by handle with every download.
class Outbox {
public:
    void push(OutgoingMessage message);
    std::vector<OutgoingMessage> take_all();

private:
    std::mutex mutex_;
    std::vector<OutgoingMessage> queued_;
};

// The running model downloads: node uuid (compared byte for byte) to the token that cancels the
// download registered last for that node. Each lock is held for one insert or one remove.
class ModelDownloads {
public:
    // Replaces, without cancelling, a token already registered for the node.
    void insert(std::string node_uuid, util::CancellationToken token);
    // Removes the node's entry, if any, and returns its token uncancelled.
    std::optional<util::CancellationToken> remove(std::string_view node_uuid);
    // Removes the node's entry only while it still holds `token` (not cancelled): a download that
    // ends leaves a newer download's entry for the same node in place. True when it removed one.
    bool remove_own(std::string_view node_uuid, const util::CancellationToken& token);

private:
    std::mutex mutex_;
    std::map<std::string, util::CancellationToken, std::less<>> downloads_;
};

// A parsed model download request, with what its download needs to answer.
struct ModelDownloadStart {
    device_message::ModelDownloadRequest request;
    RoutingId routing_id;             // every reply goes to the peer that asked
    std::shared_ptr<Outbox> outbox;   // the receiver loop's outbox
    std::string article_number;
    std::string serial_number;
};

// Starts model downloads for the receiver loop. start() runs on the loop's thread and must return
// at once: the download runs as a task of its own, which queues its replies on the outbox.
class ModelDownloadStarter {
public:
    virtual ~ModelDownloadStarter() = default;
    virtual void start(ModelDownloadStart start) = 0;
};

// Starts the deletion of one disconnected device's waiting images and returns at once.
using DeviceDataDeleter = std::function<void(device::OwnedDeviceKey)>;

// What the gateway takes from its builder besides its handles.
struct GatewayOptions {
    // Connects the socket to the local test endpoint as well. Off unless asked for: otherwise any
    // local user could feed images into the store and the cloud upload.
    bool test_endpoint = false;
    // Deletes a disconnected device's waiting images (the storage service's job in the hub).
    // Without one, discarding a device's data logs a warning.
    DeviceDataDeleter device_data_deleter{};
    // Starts the model downloads. Without one, the gateway runs each as a task of its own
    // (model_download_task), which its service task waits for at its stop.
    std::shared_ptr<ModelDownloadStarter> model_download_starter{};
};

inline constexpr std::uint16_t kDeviceEndpointPorts[] = {5558, 5559};
inline constexpr std::string_view kTestEndpoint = "tcp://127.0.0.1:5559";

// The two endpoints of a device at `address`: port 5558, then 5559.
std::array<std::string, 2> device_endpoints(const device::Ipv4& address);

// The device gateway: one ZeroMQ ROUTER socket connected to the processing instances of the
// devices the user chose, whose messages it verifies and dispatches (images to the save queue,
// model download requests to the starter), and through which it sends the queued replies.
class GatewayService : public std::enable_shared_from_this<GatewayService> {
public:
    // Checks and stores; the socket is made in run(). Model downloads run on `executor` and
    // `blocking` and need the database and the cloud service: without them (or a starter in the
    // options) download requests are parsed and then dropped with a warning.
    GatewayService(std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db,
                   std::shared_ptr<device::DeviceRegistry> registry,
                   util::BroadcastSender<storage::ImageMessage> save_queue,
                   std::shared_ptr<tesselo::TesseloService> tesselo, GatewayStore store, GatewayOptions options,
                   asio::any_io_executor executor, asio::thread_pool& blocking, std::shared_ptr<spdlog::logger> log);
    GatewayService(const GatewayService&) = delete;
    GatewayService& operator=(const GatewayService&) = delete;

    // The service's task: runs the receiver loop on one worker of the blocking pool until `stop`
    // is cancelled and the loop has drained its outbox and closed its socket, then waits for the
    // model downloads it started (up to the shut-down grace; their later replies are not sent).
    asio::awaitable<void> run(util::CancellationToken stop);

    // The blocking loop itself; ends normally after the cancellation, or with the set-up failure.
    util::Result<void> receiver_loop(const util::CancellationToken& stop);

    // Web API operations. The socket follows at the next endpoint sync, within about a second.
    void connect_device(const device::Device& device);
    void disconnect_device(const device::Device& device, bool discard_data);
    void delete_device_data(device::DeviceKey key);

    ModelDownloads& model_downloads() noexcept { return model_downloads_; }
    std::shared_ptr<config::ConfigService> config() const { return config_; }
    std::shared_ptr<db::Database> db() const { return db_; }
    std::shared_ptr<tesselo::TesseloService> tesselo() const { return tesselo_; }

private:
    void sync_endpoints(zmq::socket_t& socket);
    void dispatch(const zmq::message_t& routing_id, zmq::message_t payload, const std::shared_ptr<Outbox>& outbox);
    void send_queued(zmq::socket_t& socket, Outbox& outbox);
    void send_message(zmq::socket_t& socket, const OutgoingMessage& message);

    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<device::DeviceRegistry> registry_;
    util::BroadcastSender<storage::ImageMessage> save_queue_;
    std::shared_ptr<tesselo::TesseloService> tesselo_;
    GatewayOptions options_;
    asio::any_io_executor executor_;
    asio::thread_pool& blocking_;
    std::shared_ptr<spdlog::logger> log_;

    zmq::context_t context_;
    std::mutex store_mutex_;  // after the registry's lock, never before it
    GatewayStore store_;
    ModelDownloads model_downloads_;
    util::TaskGroup downloads_;  // the model downloads started without a starter
};

}  // namespace kestrino::service::gateway
