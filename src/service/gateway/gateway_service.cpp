/*
 * Drives one ZeroMQ socket from a single blocking loop: a turn applies endpoint changes when they
 * are due, waits for a message, dispatches it and sends the replies queued so far. Only the loop's
 * thread touches the socket; other threads reach it through the store, the Outbox and the
 * ModelDownloads table, each behind a mutex. connect_device() and disconnect_device() therefore
 * change just the store and the settings, and sync_endpoints() later turns the difference into
 * socket calls. run() puts the loop on the blocking pool and afterwards waits for the download
 * tasks.
 */
#include "service/gateway/gateway_service.hpp"

#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/gateway/model_download.hpp"
#include "service/gateway/received_message.hpp"
#include "platform/wakeup.hpp"
#include "util/blocking.hpp"
#include "util/debug_form.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <new>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <utility>

namespace kestrino::service::gateway {

namespace {

// This also bounds how long a queued reply waits on an idle socket, because a push to the outbox
// does not wake the loop.
constexpr int kReceiveTimeoutMs = 500;
// Checked once a turn, so syncs can lie further apart: a turn that begins 499 ms after the last
// sync skips it and may then wait 500 ms, which makes 999 ms.
constexpr auto kSyncInterval = std::chrono::milliseconds{500};
// Closing never waits longer than this for replies queued to a device that stopped reading.
constexpr int kLingerMs = 1000;
// No valid message is larger (a FlatBuffers buffer stays below 2 GiB), so a peer cannot make the
// hub allocate without bound.
constexpr std::int64_t kMaxMessageSize = std::int64_t{1} << 31;

// The tags are compared as plain bytes, so that dispatch() can switch on a value the enumeration
// does not name.
constexpr std::uint8_t kImageData = static_cast<std::uint8_t>(fbs::Message::ProcessingInstanceImageData);
constexpr std::uint8_t kDownloadStart = static_cast<std::uint8_t>(fbs::Message::ProcessingInstanceModelDownloadStart);
constexpr std::uint8_t kDownloadCancel =
    static_cast<std::uint8_t>(fbs::Message::ProcessingInstanceModelDownloadCancel);

util::Error zmq_failure(std::string what, const zmq::error_t& e) {
    return util::Error{std::move(what), {e.what()}, util::ErrorKind::io};
}

}  // namespace

void Outbox::push(OutgoingMessage message) {
    std::lock_guard lock{mutex_};
    queued_.push_back(std::move(message));
}

std::vector<OutgoingMessage> Outbox::take_all() {
    std::lock_guard lock{mutex_};
    // The whole batch is handed over at once, so the lock is not held during the sends; a reply
    // pushed meanwhile waits for the next call.
    return std::exchange(queued_, {});
}

void ModelDownloads::insert(std::string node_uuid, util::CancellationToken token) {
    std::lock_guard lock{mutex_};
    downloads_.insert_or_assign(std::move(node_uuid), std::move(token));
}

std::optional<util::CancellationToken> ModelDownloads::remove(std::string_view node_uuid) {
    std::lock_guard lock{mutex_};
    const auto it = downloads_.find(node_uuid);
    if (it == downloads_.end()) return std::nullopt;
    // The token has to be moved out before the erase, which destroys the entry that holds it.
    auto token = std::move(it->second);
    downloads_.erase(it);
    return token;
}

bool ModelDownloads::remove_own(std::string_view node_uuid, const util::CancellationToken& token) {
    std::lock_guard lock{mutex_};
    const auto it = downloads_.find(node_uuid);
    // Tokens that share their state are copies of one another.
    if (it == downloads_.end() || it->second.stop_token() != token.stop_token()) return false;
    downloads_.erase(it);
    return true;
}

std::array<std::string, 2> device_endpoints(const device::Ipv4& address) {
    const auto dotted = address.to_string();
    return {fmt::format("tcp://{}:{}", dotted, kDeviceEndpointPorts[0]),
            fmt::format("tcp://{}:{}", dotted, kDeviceEndpointPorts[1])};
}

// Members are initialised in the order of their declaration, so log_ is ready when downloads_
// takes it; the log parameter has been moved from by then.
GatewayService::GatewayService(std::shared_ptr<config::ConfigService> config, std::shared_ptr<db::Database> db,
                               std::shared_ptr<device::DeviceRegistry> registry,
                               util::BroadcastSender<storage::ImageMessage> save_queue,
                               std::shared_ptr<tesselo::TesseloService> tesselo, GatewayStore store,
                               GatewayOptions options, asio::any_io_executor executor, asio::thread_pool& blocking,
                               std::shared_ptr<spdlog::logger> log)
    : config_{std::move(config)},
      db_{std::move(db)},
      registry_{std::move(registry)},
      save_queue_{std::move(save_queue)},
      tesselo_{std::move(tesselo)},
      options_{std::move(options)},
      executor_{std::move(executor)},
      blocking_{blocking},
      log_{std::move(log)},
      store_{std::move(store)},
      downloads_{log_} {
    // The receiver loop uses these two without a further check, whereas the database and the cloud
    // service may be null because only model downloads need them.
    if (!config_ || !registry_) throw std::invalid_argument{"the gateway needs the settings and the registry"};
}

void GatewayService::connect_device(const device::Device& device) {
    {
        // The lock covers the store alone and is released before the settings are changed, so that
        // work on the settings does not hold up an endpoint sync.
        std::lock_guard lock{store_mutex_};
        store_.add(device.id);
    }
    config_->config_add_connected_device(device);
}

void GatewayService::disconnect_device(const device::Device& device, bool discard_data) {
    {
        std::lock_guard lock{store_mutex_};
        store_.remove(device.id);
    }
    config_->config_remove_connected_device(device);
    // Comes last, when the device has already left the store and the settings. The data is found
    // by article and serial number, not by the device id.
    if (discard_data) delete_device_data(device::DeviceKey{device.article_number, device.serial_number});
}

void GatewayService::delete_device_data(device::DeviceKey key) {
    if (!options_.device_data_deleter) {
        log_->warn("Deleting a device's waiting images is not available");
        return;
    }
    // The deletion goes on after this call returns, so it is given a key of its own.
    options_.device_data_deleter(device::owned_device_key_from(key));
}

asio::awaitable<void> GatewayService::run(util::CancellationToken stop) {
    log_->info("Receiver service started");
    try {
        // Named: GCC 12 destroys a capturing lambda temporary twice beside a co_await.
        auto loop = [this, stop] { return receiver_loop(stop); };
        auto ended = co_await util::spawn_blocking(blocking_, std::move(loop), "receiver loop");
        if (!ended) log_->error("Failed to await receiver task: {}", ended.error().chain());
    } catch (const std::exception& e) {
        log_->error("Failed to await receiver task: {}", e.what());
    }
    // The failures above are only logged, so the wait for the downloads still takes place. It has
    // to follow the loop, because dispatch() is what adds tasks to this group.
    co_await downloads_.join();
    log_->info("Receiver service stopped");
}

util::Result<void> GatewayService::receiver_loop(const util::CancellationToken& stop) {
    // The optional lets a failed construction become an error result while the socket still lives
    // until the function returns.
    std::optional<zmq::socket_t> created;
    try {
        created.emplace(context_, zmq::socket_type::router);
    } catch (const zmq::error_t& e) {
        return zmq_failure("Failed to create ZMQ socket", e);
    }
    auto& socket = *created;
    try {
        socket.set(zmq::sockopt::rcvtimeo, kReceiveTimeoutMs);
        socket.set(zmq::sockopt::linger, kLingerMs);
        // Has to be set before the first connect, since ZeroMQ applies the size limit only to
        // connections made afterwards. A peer that exceeds it is disconnected.
        socket.set(zmq::sockopt::maxmsgsize, kMaxMessageSize);
    } catch (const zmq::error_t& e) {
        return zmq_failure("Failed to configure ZMQ socket", e);
    }
    // A failure here is only logged and the loop goes on, while a failure at the test endpoint
    // below ends it. A connect merely starts the connection in the background, so a peer that is
    // not there yet raises no error.
    if (const auto& debug = config_->cli_args.debug_zmq_addr) {
        const auto endpoint = fmt::format("tcp://{}:{}", debug->address.to_string(), debug->port);
        try {
            socket.connect(endpoint);
            log_->info("Connected to debug ZMQ endpoint '{}'", endpoint);
        } catch (const zmq::error_t& e) {
            log_->error("Failed to connect to debug ZMQ endpoint '{}': {}", endpoint, e.what());
        }
    }
    if (options_.test_endpoint) {
        try {
            socket.connect(std::string{kTestEndpoint});
        } catch (const zmq::error_t& e) {
            return zmq_failure("Failed to connect to test endpoint", e);
        }
    }

    // The stop wakes the wait for a message, so that an idle hub stops at once rather than after
    // the rest of its receive time-out. Without a wake-up the loop still stops, only later.
    auto wakeup = platform::Wakeup::create();
    if (!wakeup) log_->warn("Failed to create the receiver's wake-up: {}", wakeup.error().chain());
    // Declared after wakeup and so destroyed before it; the destructor waits for a callback in
    // progress, which keeps the captured reference valid. If the stop was requested earlier, the
    // callback runs right here.
    const std::stop_callback wake_on_stop{stop.stop_token(), [&wakeup] {
        if (wakeup) wakeup->signal();
    }};
    // The first item polls the ZeroMQ socket; the second has a null socket, which makes the poll
    // use its descriptor instead. Without a wake-up the -1 is never polled, because only one item
    // is passed.
    std::array<zmq_pollitem_t, 2> waited{{{socket.handle(), 0, ZMQ_POLLIN, 0},
                                          {nullptr, wakeup ? wakeup->fd() : -1, ZMQ_POLLIN, 0}}};

    // Starting from now puts the first endpoint sync one interval after the start of the loop.
    auto last_sync = std::chrono::steady_clock::now();
    zmq::message_t routing_id;
    zmq::message_t payload;
    auto outbox = std::make_shared<Outbox>();

    while (!stop.is_cancelled()) {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_sync >= kSyncInterval) {
            last_sync = now;
            sync_endpoints(socket);
        }
        try {
            // Waits as the receive would, beside the wake-up; a wait that ends empty-handed is
            // the receive's time-out, which logs nothing.
            waited[0].revents = 0;
            // Whether the wake-up fired is not looked at: only the stop signals it, and the loop
            // condition sees the stop.
            zmq::poll(waited.data(), wakeup ? 2 : 1, std::chrono::milliseconds{kReceiveTimeoutMs});
            // A ROUTER socket puts the sender's routing id in front of what it receives, so the
            // first frame says where replies go and the second is the payload.
            if ((waited[0].revents & ZMQ_POLLIN) != 0 && socket.recv(routing_id)) {
                // A lone frame has to be caught here, because another receive would take the next
                // message's routing id for the payload.
                if (!routing_id.more()) {
                    log_->error("Message is missing its payload");
                } else {
                    try {
                        // A moved-from message_t is an empty message, so payload can be received
                        // into again on the next turn.
                        if (socket.recv(payload)) dispatch(routing_id, std::move(payload), outbox);
                    } catch (const zmq::error_t& e) {
                        log_->error("Failed to read message payload: {}", e.what());
                    }
                }
            }
        } catch (const zmq::error_t& e) {
            // A signal that interrupts the wait is no failure: the turn only ends early.
            if (e.num() != EINTR) log_->error("Failed to read message tag: {}", e.what());
        }
        // Runs after a time-out or an error as well, so replies do not depend on further incoming
        // messages.
        send_queued(socket, *outbox);
    }

    // One last pass for replies queued since the final turn; the linger time gives them up to a
    // second to leave once the socket closes.
    send_queued(socket, *outbox);
    // Replies that downloads still running queue from now on are never sent.
    outbox.reset();
    return {};
}

void GatewayService::sync_endpoints(zmq::socket_t& socket) {
    // The mutex is passed on rather than locked here, because the registry's own lock has to be
    // taken first and is not held yet.
    const auto changes = registry_->sync_gateway(
        store_mutex_, [this](const std::vector<device::Device>& devices) { return store_.sync(devices); });
    // Disconnects come before connects, so an address that appears in both lists ends up
    // connected. Each endpoint has its own try block, so a failure on one port does not keep the
    // other from being handled.
    for (const auto& address : changes.disconnect) {
        for (const auto& endpoint : device_endpoints(address)) {
            try {
                socket.disconnect(endpoint);
                log_->info("Removed ZMQ endpoint {}", endpoint);
            } catch (const zmq::error_t& e) {
                log_->error("Failed to remove ZMQ endpoint {}: {}", endpoint, e.what());
            }
        }
    }
    for (const auto& address : changes.connect) {
        for (const auto& endpoint : device_endpoints(address)) {
            try {
                socket.connect(endpoint);
                log_->info("Added ZMQ endpoint {}", endpoint);
            } catch (const zmq::error_t& e) {
                log_->error("Failed to add ZMQ endpoint {}: {}", endpoint, e.what());
            }
        }
    }
}

void GatewayService::dispatch(const zmq::message_t& routing_id, zmq::message_t payload,
                              const std::shared_ptr<Outbox>& outbox) {
    // Read in place where the frame allows it; an image keeps the frame itself (or its one copy)
    // on the save queue.
    const auto size = payload.size();
    storage::ImageMessage message;
    try {
        // The payload is given away here, which is why its size was read beforehand for the error
        // message.
        message = keep_received(std::move(payload));
    } catch (const std::bad_alloc&) {
        // One oversized message must not end the loop for every device.
        log_->error("Failed to decode device message: not enough memory for {} bytes", size);
        return;
    }
    const auto verified = device_message::verify_message(message.bytes());
    if (!verified) {
        log_->error("Failed to decode device message: {}", verified.error().chain());
        return;
    }
    // This is a view into the bytes of message, so message has to outlive its uses. The image case
    // moves message away only once the type has been read.
    const auto& envelope = **verified;
    switch (static_cast<std::uint8_t>(envelope.message_type())) {
        case kImageData: {
            // The whole envelope, which every receiver of the queue shares.
            if (save_queue_.send(std::move(message)) == 0) log_->error("Failed to queue image data for saving");
            return;
        }
        case kDownloadStart: {
            const auto& start = *envelope.message_as_ProcessingInstanceModelDownloadStart();
            log_->info("Processing {} model download request for dataset '{}'",
                       device_message::model_variant_name(static_cast<std::uint8_t>(start.model_type())),
                       util::debug_escaped(start.dataset_id()->string_view()));
            auto request = device_message::parse_model_download_start(start);
            if (!request) {
                // Parsing comes before the availability check, so a malformed request is reported
                // as such even where downloads are not available.
                log_->error("Failed to parse model options: {}", request.error().chain());
                return;
            }
            const auto& starter = options_.model_download_starter;
            if (!starter && (!db_ || !tesselo_)) {
                log_->warn("Model downloads are not available; the request is dropped");
                return;
            }
            const auto* id = routing_id.data<std::uint8_t>();
            // The download outlasts this turn of the loop, so it gets copies of the routing id and
            // the device's numbers instead of views into the two frames.
            ModelDownloadStart download{
                .request = std::move(*request),
                .routing_id = RoutingId(id, id + routing_id.size()),
                .outbox = outbox,
                .article_number = start.article_number()->str(),
                .serial_number = start.serial_number()->str(),
            };
            if (starter) {
                starter->start(std::move(download));
            } else {
                // The task keeps the service alive until it ends.
                downloads_.spawn(executor_, model_download_task(shared_from_this(), std::move(download), blocking_, log_),
                                 "model download");
            }
            return;
        }
        case kDownloadCancel: {
            log_->info("Processing model download cancel request");
            const auto& cancel = *envelope.message_as_ProcessingInstanceModelDownloadCancel();
            // Taking the entry out first means a repeated cancel finds nothing and does nothing.
            // The table's lock is released before cancel() runs, and the download's later
            // remove_own() leaves a newer entry alone.
            if (auto token = model_downloads_.remove(cancel.node_uuid()->string_view())) token->cancel();
            return;
        }
        default:
            // Status, transfer status, and tags this hub does not know: verified, nothing to do.
            return;
    }
}

void GatewayService::send_queued(zmq::socket_t& socket, Outbox& outbox) {
    // The batch has left the outbox before the first send, so a reply whose send fails is logged
    // and not tried again.
    for (const auto& message : outbox.take_all()) send_message(socket, message);
}

void GatewayService::send_message(zmq::socket_t& socket, const OutgoingMessage& message) {
    try {
        // Both frames form one message: the ROUTER socket uses the first to pick the peer and
        // strips it. A routing id it no longer knows raises no error by default; the reply is
        // dropped.
        socket.send(zmq::const_buffer{message.routing_id.data(), message.routing_id.size()}, zmq::send_flags::sndmore);
    } catch (const zmq::error_t& e) {
        log_->error("Failed to send response tag: {}", e.what());
        // Without the first frame the payload must not be sent, as the socket would take it for a
        // routing id.
        return;
    }
    try {
        socket.send(zmq::const_buffer{message.payload.data(), message.payload.size()}, zmq::send_flags::none);
    } catch (const zmq::error_t& e) {
        log_->error("Failed to send response payload: {}", e.what());
    }
}

}  // namespace kestrino::service::gateway
