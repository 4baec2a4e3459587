#include "service/tesselo/upload/amqp_publisher.hpp"

#include "service/db/upload_device.hpp"
#include "service/tesselo/upload/upload_queue.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/upload/amqp_proxy_tunnel.hpp"
#include "util/debug_form.hpp"
#include "util/error.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <string>
#include <utility>

// The AMQP client's time limits are timevals.
#include <sys/time.h>

namespace kestrino::service::tesselo::upload {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int io_timeout_seconds = 10;
// How long a stop leaves an open connection for its graceful close.
constexpr auto close_grace = std::chrono::seconds{3};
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

// A failure of the connection: the library's or the broker's text, which the log lines quote.
util::Error amqp_error(std::string text) { return util::Error{std::move(text), util::ErrorKind::io}; }

// One connection with channel 1. Its TCP stream comes from our own connect (through the proxy when
// one is set) and its TLS from our bridge, so every socket is the publisher's own: the cutter can
// end any blocking call at once. Each call is bounded by the I/O time limit as well.
class Connection {
public:
    Connection(platform::SocketCutter& cutter, util::TaskGroup& threads)
        : state_{amqp_new_connection()}, cutter_{cutter}, threads_{threads} {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (client_fd_ >= 0) cutter_.remove(client_fd_);
        if (state_ != nullptr) amqp_destroy_connection(state_);  // closes the client end
    }

    util::Result<void> open(const AmqpOpenArgs& args) {
        if (state_ == nullptr) return amqp_error("AMQP connection open error: out of memory");
        const bool literal6 = args.host.find(':') != std::string::npos;
        auto target = (literal6 ? "[" + args.host + "]" : args.host) + ":" + std::to_string(args.port);
        const std::chrono::milliseconds limit{io_timeout_seconds * 1000};
        auto stream = amqp_proxy_connect(target, limit, &cutter_);
        if (!stream) return amqp_error("AMQP network error: " + stream.error().message());
        int client_fd = -1;
        auto bridge = TlsBridge::start(std::move(*stream), args, limit, client_fd, threads_, &cutter_);
        if (!bridge) return amqp_error("AMQP network error: " + bridge.error().message());
        bridge_ = std::move(*bridge);
        platform::UniqueFd client{client_fd};
        auto* socket = amqp_tcp_socket_new(state_);
        if (socket == nullptr) return amqp_error("AMQP connection open error: cannot make a socket");
        amqp_tcp_socket_set_sockfd(socket, client.release());  // the connection closes it
        client_fd_ = client_fd;
        cutter_.add(client_fd_);
        timeval rpc_limit{io_timeout_seconds, 0};
        amqp_set_rpc_timeout(state_, &rpc_limit);
        auto reply = amqp_login(state_, args.vhost.c_str(), 0, 131072, args.heartbeat, AMQP_SASL_METHOD_PLAIN,
                                args.user.c_str(), args.password.c_str());
        if (reply.reply_type != AMQP_RESPONSE_NORMAL)
            return amqp_error(reply_text(reply, "AMQP connection open error: "));
        connected_ = true;
        return {};
    }

    util::Result<void> open_channel() {
        amqp_channel_open(state_, channel_id);
        if (auto reply = amqp_get_rpc_reply(state_); reply.reply_type != AMQP_RESPONSE_NORMAL) {
            return amqp_error(reply_text(reply, "AMQP channel open error: "));
        }
        channel_open_ = true;
        amqp_confirm_select(state_, channel_id);
        if (auto reply = amqp_get_rpc_reply(state_); reply.reply_type != AMQP_RESPONSE_NORMAL) {
            return amqp_error(reply_text(reply, "AMQP channel open error: "));
        }
        return {};
    }

    util::Result<void> publish(const std::vector<std::uint8_t>& body, const std::string& user) {
        amqp_basic_properties_t props{};
        props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_USER_ID_FLAG;
        props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
        props.user_id = amqp_cstring_bytes(user.c_str());
        amqp_bytes_t bytes{body.size(), const_cast<std::uint8_t*>(body.data())};
        int rc = amqp_basic_publish(state_, channel_id, amqp_cstring_bytes(upload_exchange),
                                    amqp_cstring_bytes(upload_routing_key), 0, 0, &props, bytes);
        if (rc != AMQP_STATUS_OK) return amqp_error("AMQP network error: " + std::string{amqp_error_string2(rc)});
        return {};
    }

    // Waits up to `timeout` for one frame and hands a confirm to `settle` (tag, multiple, acked).
    // Returns an error when the connection or channel has ended.
    template <class Settle>
    util::Result<void> poll(Settle&& settle, std::chrono::milliseconds timeout) {
        amqp_maybe_release_buffers(state_);
        timeval limit{static_cast<time_t>(timeout.count() / 1000),
                      static_cast<suseconds_t>((timeout.count() % 1000) * 1000)};
        amqp_frame_t frame{};
        int rc = amqp_simple_wait_frame_noblock(state_, &frame, &limit);
        if (rc == AMQP_STATUS_TIMEOUT) return {};
        if (rc != AMQP_STATUS_OK) {
            connected_ = false;
            return amqp_error("AMQP network error: " + std::string{amqp_error_string2(rc)});
        }
        if (frame.frame_type != AMQP_FRAME_METHOD) return {};
        switch (frame.payload.method.id) {
        case AMQP_BASIC_ACK_METHOD: {
            const auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
            settle(ack->delivery_tag, ack->multiple != 0, true);
            return {};
        }
        case AMQP_BASIC_NACK_METHOD: {
            const auto* nack = static_cast<const amqp_basic_nack_t*>(frame.payload.method.decoded);
            settle(nack->delivery_tag, nack->multiple != 0, false);
            return {};
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
            const auto* close = static_cast<const amqp_channel_close_t*>(frame.payload.method.decoded);
            amqp_channel_close_ok_t ok{};
            amqp_send_method(state_, channel_id, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
            channel_open_ = false;
            return amqp_error("AMQP channel usage error: " + std::to_string(close->reply_code) + " " +
                              std::string{static_cast<const char*>(close->reply_text.bytes), close->reply_text.len});
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
            const auto* close = static_cast<const amqp_connection_close_t*>(frame.payload.method.decoded);
            amqp_connection_close_ok_t ok{};
            amqp_send_method(state_, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
            connected_ = false;
            channel_open_ = false;
            return amqp_error("AMQP connection usage error: " + std::to_string(close->reply_code) + " " +
                              std::string{static_cast<const char*>(close->reply_text.bytes), close->reply_text.len});
        }
        default:
            return {};
        }
    }

    // Frames already read from the socket and not yet handed out.
    bool buffered() const noexcept { return amqp_data_in_buffer(state_) || amqp_frames_enqueued(state_); }

    bool connected() const noexcept { return connected_; }
    bool channel_open() const noexcept { return channel_open_; }

    util::Result<void> close_channel() {
        if (!channel_open_) return amqp_error("AMQP channel close error: the channel is not open");
        channel_open_ = false;
        auto reply = amqp_channel_close(state_, channel_id, AMQP_REPLY_SUCCESS);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL)
            return amqp_error(reply_text(reply, "AMQP channel close error: "));
        return {};
    }

    util::Result<void> close_connection() {
        if (!connected_) return amqp_error("AMQP connection close error: the connection is not open");
        connected_ = false;
        auto reply = amqp_connection_close(state_, AMQP_REPLY_SUCCESS);
        if (reply.reply_type != AMQP_RESPONSE_NORMAL)
            return amqp_error(reply_text(reply, "AMQP connection close error: "));
        return {};
    }

private:
    amqp_connection_state_t state_;
    platform::SocketCutter& cutter_;
    util::TaskGroup& threads_;
    int client_fd_ = -1;
    std::unique_ptr<TlsBridge> bridge_;  // outlives the client's socket: destroyed after it
    bool connected_ = false;
    bool channel_open_ = false;
};

// Closes the connection when it is open and logs a failure at `failure_level`: a warning on the
// opening path, an error in the closing sequence, under the same text. True when it closed.
bool close_connection_logged(Connection& connection, spdlog::logger& log, spdlog::level::level_enum failure_level) {
    if (!connection.connected()) return false;
    auto closed = connection.close_connection();
    if (!closed)
        log.log(failure_level, "Failed to gracefully close AMQP connection: {}",
                util::debug_escaped(closed.error().message()));
    return closed.has_value();
}

// The closing sequence: the channel, then the connection, each one logged.
void close_all(Connection& connection, spdlog::logger& log) {
    if (connection.channel_open()) {
        if (auto closed = connection.close_channel(); !closed) {
            log.error("Failed to gracefully close AMQP channel: {}", util::debug_escaped(closed.error().message()));
        } else {
            log.info("AMQP channel closed successfully");
        }
    }
    if (close_connection_logged(connection, log, spdlog::level::err)) log.info("AMQP connection closed successfully");
}

// Bounds what a stop waits for. Once the token is cancelled, a connection that is still opening is
// cut at once (an unfinished open is abandoned) and an open one after the close grace, which leaves
// time for its graceful close but not for a broker that stopped answering.
class StopWatchdog {
public:
    StopWatchdog(const util::CancellationToken& token, util::TaskGroup& threads)
        : thread_{threads.start_thread([this, stop = token.stop_token()] { run(stop); }, "AMQP watchdog")} {}
    StopWatchdog(const StopWatchdog&) = delete;
    StopWatchdog& operator=(const StopWatchdog&) = delete;
    ~StopWatchdog() {
        {
            std::lock_guard lock{mutex_};
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    platform::SocketCutter& cutter() noexcept { return cutter_; }
    void set_opening(bool opening) {
        {
            std::lock_guard lock{mutex_};
            opening_ = opening;
        }
        wake_.notify_all();
    }

private:
    void run(std::stop_token stop) {
        std::unique_lock lock{mutex_};
        if (!wake_.wait(lock, stop, [&] { return done_; }) && !done_) {
            wake_.wait_until(lock, Clock::now() + close_grace, [&] { return done_ || opening_; });
            if (!done_) cutter_.cut();
        }
    }

    platform::SocketCutter cutter_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool opening_ = true;
    bool done_ = false;
    std::thread thread_;  // last: starts once the rest is ready
};

// An image published and not yet confirmed.
struct InFlight {
    UploadAck ack;
    std::size_t size = 0;  // of its message
    std::string uploader_article_number;
    std::string uploader_serial_number;
    std::optional<bool> confirmed;  // set by the broker's ack (true) or nack (false)
};

// Images the broker refused (nacked). They stay reserved, and nothing new is published, until the
// publisher's back-off delay has passed; then they are let go and a later pass offers them again.
// The delays grow with each refusal that ends a pause and start over once the broker confirms one.
class Refusals {
public:
    bool paused(Clock::time_point now) const { return until_ && now < *until_; }
    // How long to wait for frames while paused.
    std::chrono::milliseconds left(Clock::time_point now) const {
        return until_ ? std::chrono::ceil<std::chrono::milliseconds>(std::max(*until_ - now, Clock::duration{0}))
                      : std::chrono::milliseconds{0};
    }

    // Holds a refused image; the delay it waits, in whole seconds.
    std::chrono::seconds hold(std::int64_t image_id, Clock::time_point now) {
        if (!paused(now)) {
            delay_ = backoff_.next();
            until_ = now + delay_;
        }
        held_.push_back(image_id);
        return delay_;
    }
    void confirmed() { backoff_ = Backoff{}; }

    // The held images once the pause is over.
    std::vector<std::int64_t> take_released(Clock::time_point now) {
        if (!until_ || now < *until_) return {};
        until_.reset();
        return std::exchange(held_, {});
    }

private:
    Backoff backoff_;
    std::optional<Clock::time_point> until_;
    std::chrono::seconds delay_{0};
    std::vector<std::int64_t> held_;
};

// A connection's failure while publishing; its text may quote the broker.
util::Error upload_failure(const util::Error& error) {
    return util::Error{"Failed to upload message", {util::debug_escaped(error.message())}, error.kind()};
}

// Publishes the feed's images with at most `window` unconfirmed at a time and finishes each as
// soon as its confirm arrives, until the token is cancelled, the connection fails ("Failed to
// upload message" over its error) or the feed does ("Failed to select images for upload" over the
// feed's). An upload is logged, and its device's exchange time written, when the broker confirms it.
util::Result<void> publish_until_stopped(Connection& connection, UploadFeed& feed, std::uint64_t window,
                                         const AmqpSettings& settings, db::Database& db, spdlog::logger& log,
                                         const util::CancellationToken& token) {
    std::map<std::uint64_t, InFlight> in_flight;
    std::uint64_t next_tag = 1;
    Refusals refusals;
    auto settle = [&](std::uint64_t tag, bool multiple, bool ok) {
        for (auto& [pending_tag, pending] : in_flight) {
            if ((pending_tag == tag || (multiple && pending_tag <= tag)) && !pending.confirmed) pending.confirmed = ok;
        }
    };
    auto finish_confirmed = [&] {
        std::vector<UploadAck> done;
        for (auto it = in_flight.begin(); it != in_flight.end();) {
            auto& pending = it->second;
            if (!pending.confirmed) {
                ++it;
                continue;
            }
            if (*pending.confirmed) {
                log.debug("Uploaded message ({})", api::format_byte_size(static_cast<double>(pending.size)));
                // Only a time stamp: the image itself is finished all the same.
                if (auto touched = db::upload_device_touch_exchange(db, pending.uploader_article_number,
                                                                    pending.uploader_serial_number);
                    !touched)
                    log.error("{}", touched.error().chain());
                refusals.confirmed();
                done.push_back(std::move(pending.ack));
            } else {
                const auto delay = refusals.hold(pending.ack.image_id, Clock::now());
                log.warn("Failed to upload image {}: the broker refused it. Retrying in {}s...", pending.ack.image_id,
                         delay.count());
            }
            it = in_flight.erase(it);
        }
        feed.finish(done);
    };

    while (!token.is_cancelled()) {
        if (auto fed = feed.failure(); !fed)
            return std::move(fed.error()).context("Failed to select images for upload");
        feed.release(refusals.take_released(Clock::now()));
        const bool paused = refusals.paused(Clock::now());
        while (!paused && in_flight.size() < window) {
            auto item = feed.try_next();
            if (!item) break;
            if (auto published = connection.publish(item->message, settings.user); !published)
                return upload_failure(published.error());
            in_flight.emplace(next_tag++, InFlight{.ack = UploadAck{std::move(item->image_file_path), item->image_id},
                                                   .size = item->message.size(),
                                                   .uploader_article_number = std::move(item->uploader_article_number),
                                                   .uploader_serial_number = std::move(item->uploader_serial_number),
                                                   .confirmed = {}});
        }
        // Wait for confirms, briefly while the window has room for images still being built, or
        // for the next image when nothing is in flight, or out a refusal's pause. Frames are read
        // either way, so heartbeats are answered and the client's heartbeat check notices a dead
        // connection.
        std::chrono::milliseconds wait{0};
        if (paused) {
            wait = std::min(refusals.left(Clock::now()), std::chrono::milliseconds{200});
        } else if (in_flight.empty()) {
            feed.wait(std::chrono::milliseconds{200});
        } else {
            wait = in_flight.size() < window ? std::chrono::milliseconds{2} : std::chrono::milliseconds{200};
        }
        auto polled = connection.poll(settle, wait);
        while (polled && connection.buffered()) polled = connection.poll(settle, std::chrono::milliseconds{0});
        finish_confirmed();
        if (!polled) return upload_failure(polled.error());
    }
    return {};
}

}  // namespace

void upload_publisher_run(AmqpSettings settings, const UploadHandles& handles, util::TaskGroup& threads,
                          util::CancellationToken token, std::uint64_t window) {
    auto& log = *handles.log;
    StopWatchdog watchdog{token, threads};
    while (!token.is_cancelled()) {
        Backoff backoff;
        std::unique_ptr<Connection> connection;
        watchdog.set_opening(true);
        while (true) {
            connection = std::make_unique<Connection>(watchdog.cutter(), threads);
            if (auto opened = connection->open(settings.open_args); !opened) {
                if (token.is_cancelled()) return;
                auto delay = backoff.next();
                log.warn("Failed to open AMQP connection: {}. Retrying in {}s...",
                         util::debug_escaped(opened.error().message()), delay.count());
                connection.reset();
                if (token.wait_for(delay)) return;
                continue;
            }
            log.info("AMQP connection opened");
            // From here a stop closes gracefully, within the close grace.
            watchdog.set_opening(false);
            if (token.is_cancelled()) {
                close_connection_logged(*connection, log, spdlog::level::warn);
                return;
            }
            if (auto opened = connection->open_channel(); !opened) {
                auto delay = backoff.next();
                log.warn("Failed to open AMQP channel: {}. Retrying in {}s...",
                         util::debug_escaped(opened.error().message()), delay.count());
                close_connection_logged(*connection, log, spdlog::level::warn);
                connection.reset();
                if (token.is_cancelled() || token.wait_for(delay)) return;
                watchdog.set_opening(true);
                continue;
            }
            log.info("AMQP channel opened");
            break;
        }

        UploadFeed feed{handles, threads, window};
        util::Result<void> published;
        try {
            published = publish_until_stopped(*connection, feed, window, settings, *handles.db, log, token);
        } catch (const std::exception& e) {
            log.error("Failed to select images for upload: {}", e.what());
        }
        if (!published) log.error("{}", published.error().chain());
        close_all(*connection, log);
    }
}

}  // namespace kestrino::service::tesselo::upload
