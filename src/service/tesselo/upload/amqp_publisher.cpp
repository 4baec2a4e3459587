#include "service/tesselo/upload/amqp_publisher.hpp"

#include "service/config/config_service.hpp"
#include "service/db/upload_device.hpp"
#include "service/tesselo/upload/upload_queue.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/upload/amqp_proxy_tunnel.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>

#include <map>
#include <optional>
#include <string>
#include <sys/time.h>
#include <unistd.h>

namespace kestrino::service::tesselo::upload {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int io_timeout_seconds = 10;
constexpr amqp_channel_t channel_id = 1;

std::string reply_text(const amqp_rpc_reply_t& reply, std::string_view kind) {
    switch (reply.reply_type) {
    case AMQP_RESPONSE_NORMAL:
        return std::string{kind} + "ok";
    case AMQP_RESPONSE_NONE:
        return std::string{kind} + "missing reply";
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
        return "AMQP network error: " + std::string{amqp_error_string2(reply.library_error)};
    case AMQP_RESPONSE_SERVER_EXCEPTION:
        if (reply.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_connection_close_t*>(reply.reply.decoded);
            return std::string{kind} + std::to_string(close->reply_code) + " " +
                   std::string{static_cast<const char*>(close->reply_text.bytes), close->reply_text.len};
        }
        if (reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
            const auto* close = static_cast<const amqp_channel_close_t*>(reply.reply.decoded);
            return std::string{kind} + std::to_string(close->reply_code) + " " +
                   std::string{static_cast<const char*>(close->reply_text.bytes), close->reply_text.len};
        }
        return std::string{kind} + "server error";
    }
    return std::string{kind} + "unknown";
}

// One connection with channel 1; every call is bounded by the I/O time limit, so neither a
// publish nor a close ever waits on a broker that stopped answering.
class Connection {
public:
    Connection() : state_{amqp_new_connection()} {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (state_ != nullptr) amqp_destroy_connection(state_);
    }

    std::optional<std::string> open(const AmqpOpenArgs& args) {
        if (state_ == nullptr) return "AMQP connection open error: out of memory";
        timeval limit{io_timeout_seconds, 0};
        if (amqp_proxy_address()) {
            if (auto error = open_tunnel(args)) return error;
        } else if (auto error = open_direct(args)) {
            return error;
        }
        amqp_set_rpc_timeout(state_, &limit);
        auto reply = amqp_login(state_, args.vhost.c_str(), 0, 131072, args.heartbeat, AMQP_SASL_METHOD_PLAIN,
                                args.user.c_str(), args.password.c_str());
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_text(reply, "AMQP connection open error: ");
        connected_ = true;
        return std::nullopt;
    }

    // Through the proxy: our own tunnel and TLS, the client speaking plain AMQP over the bridge.
    std::optional<std::string> open_tunnel(const AmqpOpenArgs& args) {
        const bool literal6 = args.host.find(':') != std::string::npos;
        auto target = (literal6 ? "[" + args.host + "]" : args.host) + ":" + std::to_string(args.port);
        const std::chrono::milliseconds limit{io_timeout_seconds * 1000};
        auto stream = amqp_proxy_connect(target, limit);
        if (!stream) return "AMQP network error: " + stream.error().message();
        int client_fd = -1;
        auto bridge = TlsBridge::start(std::move(*stream), args, limit, client_fd);
        if (!bridge) return "AMQP network error: " + bridge.error().message();
        bridge_ = std::move(*bridge);
        auto* socket = amqp_tcp_socket_new(state_);
        if (socket == nullptr) {
            ::close(client_fd);
            return "AMQP connection open error: cannot make a socket";
        }
        amqp_tcp_socket_set_sockfd(socket, client_fd);
        return std::nullopt;
    }

    std::optional<std::string> open_direct(const AmqpOpenArgs& args) {
        auto* socket = amqp_ssl_socket_new(state_);
        if (socket == nullptr) return "AMQP connection open error: cannot make a TLS socket";
        std::string ca = args.ca_file ? args.ca_file->string() : std::string{"/etc/ssl/certs/ca-certificates.crt"};
        if (amqp_ssl_socket_set_cacert(socket, ca.c_str()) != AMQP_STATUS_OK) {
            return "AMQP connection open error: cannot load the trusted certificates";
        }
        amqp_ssl_socket_set_verify_peer(socket, 1);
        amqp_ssl_socket_set_verify_hostname(socket, 1);
        timeval limit{io_timeout_seconds, 0};
        amqp_set_handshake_timeout(state_, &limit);
        if (int rc = amqp_socket_open_noblock(socket, args.host.c_str(), args.port, &limit); rc != AMQP_STATUS_OK) {
            return "AMQP network error: " + std::string{amqp_error_string2(rc)};
        }
        return std::nullopt;
    }

    std::optional<std::string> open_channel() {
        amqp_channel_open(state_, channel_id);
        if (auto reply = amqp_get_rpc_reply(state_); reply.reply_type != AMQP_RESPONSE_NORMAL) {
            return reply_text(reply, "AMQP channel open error: ");
        }
        channel_open_ = true;
        amqp_confirm_select(state_, channel_id);
        if (auto reply = amqp_get_rpc_reply(state_); reply.reply_type != AMQP_RESPONSE_NORMAL) {
            return reply_text(reply, "AMQP channel open error: ");
        }
        return std::nullopt;
    }

    std::optional<std::string> publish(const std::vector<std::uint8_t>& body, const std::string& user) {
        amqp_basic_properties_t props{};
        props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_USER_ID_FLAG;
        props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
        props.user_id = amqp_cstring_bytes(user.c_str());
        amqp_bytes_t bytes{body.size(), const_cast<std::uint8_t*>(body.data())};
        int rc = amqp_basic_publish(state_, channel_id, amqp_cstring_bytes(upload_exchange),
                                    amqp_cstring_bytes(upload_routing_key), 0, 0, &props, bytes);
        if (rc != AMQP_STATUS_OK) return "AMQP network error: " + std::string{amqp_error_string2(rc)};
        return std::nullopt;
    }

    // Waits up to `timeout` for one frame and applies confirms to `pending` (tag → acked?).
    // Returns an error when the connection or channel has ended.
    std::optional<std::string> poll(std::map<std::uint64_t, std::optional<bool>>& pending,
                                    std::chrono::milliseconds timeout) {
        amqp_maybe_release_buffers(state_);
        timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        amqp_frame_t frame{};
        int rc = amqp_simple_wait_frame_noblock(state_, &frame, &limit);
        if (rc == AMQP_STATUS_TIMEOUT) return std::nullopt;
        if (rc != AMQP_STATUS_OK) {
            connected_ = false;
            return "AMQP network error: " + std::string{amqp_error_string2(rc)};
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) return std::nullopt;
        auto settle = [&](std::uint64_t tag, bool multiple, bool ok) {
            for (auto& [pending_tag, result] : pending) {
                if (pending_tag == tag || (multiple && pending_tag <= tag)) {
                    if (!result) result = ok;
                }
            }
        };
        switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD: {
            const auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
            settle(ack->delivery_tag, ack->multiple != 0, true);
            return std::nullopt;
        }
        case AMQP_BASIC_NACK_METHOD: {
            const auto* nack = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
            settle(nack->delivery_tag, nack->multiple != 0, false);
            return std::nullopt;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            const auto* close = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
            amqp_channel_close_ok_t ok{};
            amqp_send_method(state_, channel_id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            channel_open_ = false;
            return "AMQP channel usage error: " + std::to_string(close->reply_code) + " " +
                   std::string{static_cast<const char*>(close->reply_text.bytes), close->reply_text.len};
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            const auto* close = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
            amqp_connection_close_ok_t ok{};
            amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            connected_ = false;
            channel_open_ = false;
            return "AMQP connection usage error: " + std::to_string(close->reply_code) + " " +
                   std::string{static_cast<const char*>(close->reply_text.bytes), close->reply_text.len};
        }
        default:
            return std::nullopt;
        }
    }

    bool connected() const noexcept { return connected_; }
    bool channel_open() const noexcept { return channel_open_; }

    std::optional<std::string> close_channel() {
        if (!channel_open_) return "AMQP channel close error: the channel is not open";
        channel_open_ = false;
        auto reply = amqp_channel_close(state_, channel_id, AMQP_REPLY_SUCCESS);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_text(reply, "AMQP channel close error: ");
        return std::nullopt;
    }

    std::optional<std::string> close_connection() {
        if (!connected_) return "AMQP connection close error: the connection is not open";
        connected_ = false;
        auto reply = amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL) return reply_text(reply, "AMQP connection close error: ");
        return std::nullopt;
    }

private:
    amqp_connection_state_t state_;
    std::unique_ptr<TlsBridge> bridge_;  // outlives the client's socket: destroyed after it
    bool connected_ = false;
    bool channel_open_ = false;
};

// Publishes one pass and waits for the broker's confirms. Returns the acknowledged images and,
// when the connection must end, its error.
struct PassResult {
    std::vector<UploadAck> acked;
    std::optional<std::string> error;
};

PassResult publish_pass(Connection& connection, std::uint64_t& next_tag, std::vector<UploadItem>& items,
                        const AmqpSettings& settings, config::ConfigService& config, db::Database& db,
                        const util::CancellationToken& token) {
    PassResult result;
    std::map<std::uint64_t, std::optional<bool>> pending;
    std::map<std::uint64_t, const UploadItem*> by_tag;
    for (auto& item : items) {
        if (auto error = connection.publish(item.message, settings.user)) {
            result.error = std::move(error);
            break;
        }
        config.log().debug("Uploaded message ({})", api::format_byte_size(static_cast<double>(item.message.size())));
        db::upload_device_touch_exchange(db, item.uploader_article_number, item.uploader_serial_number);
        pending.emplace(next_tag, std::nullopt);
        by_tag.emplace(next_tag, &item);
        ++next_tag;
    }
    // The heartbeat check of the client ends this wait on a dead connection.
    while (!result.error && !token.is_cancelled()) {
        bool open = false;
        for (const auto& [tag, state] : pending) open = open || !state.has_value();
        if (!open) break;
        result.error = connection.poll(pending, std::chrono::milliseconds{200});
    }
    for (const auto& [tag, state] : pending) {
        if (state.value_or(false)) {
            const auto* item = by_tag.at(tag);
            result.acked.push_back(UploadAck{item->image_file_path, item->image_id});
        }
    }
    return result;
}

void close_all(Connection& connection, config::ConfigService& config) {
    if (connection.channel_open()) {
        if (auto error = connection.close_channel()) {
            config.log().error("Failed to gracefully close AMQP channel: {}", *error);
        } else {
            config.log().info("AMQP channel closed successfully");
        }
    }
    if (connection.connected()) {
        if (auto error = connection.close_connection()) {
            config.log().error("Failed to gracefully close AMQP connection: {}", *error);
        } else {
            config.log().info("AMQP connection closed successfully");
        }
    }
}

}  // namespace

void upload_publisher_run(AmqpSettings settings, std::shared_ptr<config::ConfigService> config,
                          std::shared_ptr<db::Database> db, std::shared_ptr<device::DeviceRegistry> registry,
                          util::CancellationToken token) {
    auto& log = config->log();
    while (!token.is_cancelled()) {
        Backoff backoff;
        std::unique_ptr<Connection> connection;
        while (true) {
            connection = std::make_unique<Connection>();
            if (auto error = connection->open(settings.open_args)) {
                if (token.is_cancelled()) return;
                auto delay = backoff.next();
                log.warn("Failed to open AMQP connection: {}. Retrying in {}s...", *error, delay.count());
                connection.reset();
                if (token.wait_for(delay)) return;
                continue;
            }
            log.info("AMQP connection opened");
            if (token.is_cancelled()) {
                if (auto error = connection->close_connection()) {
                    log.warn("Failed to gracefully close AMQP connection: {}", *error);
                }
                return;
            }
            if (auto error = connection->open_channel()) {
                auto delay = backoff.next();
                log.warn("Failed to open AMQP channel: {}. Retrying in {}s...", *error, delay.count());
                if (connection->connected()) {
                    if (auto close_error = connection->close_connection()) {
                        log.warn("Failed to gracefully close AMQP connection: {}", *close_error);
                    }
                }
                connection.reset();
                if (token.wait_for(delay)) return;
                continue;
            }
            log.info("AMQP channel opened");
            break;
        }

        UploadQueue queue{config, db, registry};
        std::uint64_t next_tag = 1;
        while (!token.is_cancelled()) {
            std::vector<UploadItem> items;
            try {
                items = queue.next_batch();
            } catch (const std::exception& e) {
                log.error("Failed to select images for upload: {}", e.what());
                break;
            }
            if (items.empty()) {
                // Idle: read frames for a second so that heartbeats flow and a dead broker is seen.
                std::map<std::uint64_t, std::optional<bool>> none;
                auto until = Clock::now() + std::chrono::seconds{1};
                std::optional<std::string> error;
                while (!error && !token.is_cancelled() && Clock::now() < until) {
                    error = connection->poll(none, std::chrono::milliseconds{200});
                }
                if (error) {
                    log.error("Failed to upload message: {}", *error);
                    break;
                }
                continue;
            }
            auto pass = publish_pass(*connection, next_tag, items, settings, *config, *db, token);
            queue.finish_batch(pass.acked);
            if (pass.error) {
                log.error("Failed to upload message: {}", *pass.error);
                break;
            }
        }
        close_all(*connection, *config);
    }
}

}  // namespace kestrino::service::tesselo::upload
