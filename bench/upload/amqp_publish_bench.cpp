// Publishing 1 MB persistent images with publisher confirms: our upload publisher (Ready rows and
// their files in, rows marked Uploaded out) beside a bare librabbitmq publisher that sends a
// prepared body of the same size and keeps the same number of unconfirmed messages in flight.
// Both run against one private broker node, started once for the program. Each iteration opens
// a connection and uploads one burst; closing is not measured.

#include "core/app_paths.hpp"
#include "core/cli_args.hpp"
#include "service/config/config_service.hpp"
#include "service/db/database.hpp"
#include "service/db/image_queries.hpp"
#include "service/db/upload_device.hpp"
#include "service/device/device_registry.hpp"
#include "service/tesselo/upload/amqp_publisher.hpp"
#include "service/tesselo/upload/amqp_settings.hpp"
#include "service/tesselo/upload/upload_message.hpp"
#include "service/tesselo/upload/rabbitmq_node.hpp"
#include "support/app_paths_under.hpp"
#include "support/temp_dir.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>
#include <benchmark/benchmark.h>
#include <boost/uuid/random_generator.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

namespace db = kestrino::service::db;
namespace upload = kestrino::service::tesselo::upload;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Times how long a burst of 128 images takes to get through a RabbitMQ broker along two paths. In
// one, Store fills a database and an image folder, a thread runs the publisher over them, and the
// benchmark polls the database until no image waits. In the other, a plain loop sends a constant
// body over its own connection and counts the broker's acks; Store builds one real message first
// to give that body its length. Each iteration purges the broker before its clock starts and
// reports its own time, so preparation and teardown stay out of the result.
constexpr std::size_t kImageSize = 1024 * 1024;
// With the windows registered below, 128 images fill a window of 8 sixteen times and one of 64
// twice, so a publisher must take in confirms before it can finish sending.
constexpr int kBurst = 128;  // images per iteration: several windows' worth

// The node is made at the first call and lives until the program ends. Both benchmarks construct a
// Store before their loop, which makes that call, so the start-up is never timed.
kestrino::test::RabbitNode& broker() {
    static kestrino::test::RabbitNode node;
    return node;
}

// A data folder with its database, one registered device and bursts of Ready images.
class Store {
public:
    Store() {
        auto paths = kestrino::test::app_paths_under(dir_.path());
        if (!kestrino::core::app_paths_create_dirs(paths)) throw std::runtime_error{"cannot create folders"};
        kestrino::core::CliArgs args;
        args.tesselo_cert_path = broker().ca_file();
        config_ = kestrino::service::config::config_service_new(args, std::move(paths), quiet_);
        registry_ = std::make_shared<kestrino::service::device::DeviceRegistry>(config_);
        // The same pair stands as the uploader in every row of add_burst and in the query of
        // waiting(); the three must change together.
        registry_->set_registered({{"A", "1"}});
        db_ = db::db_new(config_, *quiet_).value();
        std::mt19937_64 random{1};
        data_.resize(kImageSize);
        // The fixed seed gives the same bytes in every run, and all images share them.
        for (auto& b : data_) b = static_cast<char>(random());
    }

    void add_burst() {
        boost::uuids::random_generator uuids;
        for (int i = 0; i < kBurst; ++i) {
            db::ImageData image;
            image.uuid = uuids();
            image.camera_article_number = std::string{"CAM1"};  // GCC 12 warns wrongly on assigning literals here
            image.camera_serial_number = std::string{"100"};
            image.uploader_article_number = std::string{"A"};
            image.uploader_serial_number = std::string{"1"};
            image.uploader_user_defined_name = std::string{"Line 3"};
            image.target_dataset_id = uuids();
            image.tags = {"good"};
            image.width = 1024;
            image.height = 1024;
            image.channels = 1;
            // The temporary stream is closed at the end of this statement, so the file is complete
            // before its row exists and a publisher that finds the row can read the whole image.
            std::ofstream{kestrino::core::image_file_path(config_->paths, image.uuid, 0), std::ios::binary}.write(
                data_.data(), static_cast<std::streamsize>(data_.size()));
            db::image_data_insert(*db_, image).value();
        }
    }

    // Drops every row and image file.
    void clear() {
        db::image_data_delete_all(*db_).value();
        for (const auto& entry : std::filesystem::directory_iterator{config_->paths.images_dir}) {
            std::filesystem::remove(entry.path());
        }
    }

    std::uint64_t waiting() { return db::upload_device_get(*db_, "A", "1").value().value().message_count; }

    // The size of one image's message, for the bare publisher's body.
    std::size_t message_size() {
        // The images of a burst differ only in their two ids, so the message of one row gives the
        // length for all. The store is emptied again before the caller's loop begins.
        add_burst();
        auto rows = db::image_data_select_page(*db_, 0, 1).value().rows;
        auto built = upload::build_upload_message(*config_, *quiet_, rows);
        clear();
        return built.items.at(0).message.size();
    }

    upload::UploadHandles handles() const { return {config_, db_, registry_, quiet_}; }
    const std::shared_ptr<spdlog::logger>& log() const { return quiet_; }

private:
    // Declared first and so destroyed last: the folder outlives this class's hold on the database
    // inside it.
    kestrino::test::TempDir dir_;
    std::shared_ptr<spdlog::logger> quiet_ = std::make_shared<spdlog::logger>("bench");
    std::shared_ptr<kestrino::service::config::ConfigService> config_;
    std::shared_ptr<kestrino::service::device::DeviceRegistry> registry_;
    std::shared_ptr<db::Database> db_;
    std::vector<char> data_;
};

// Ours: the publisher task from connect to the last image marked Uploaded. Argument: the window.
void BM_OurPublisher(benchmark::State& state) {
    const auto window = static_cast<std::uint64_t>(state.range(0));
    Store store;
    auto settings = upload::amqp_settings_from_connection_string(broker().url(), broker().ca_file());
    // Both layers are checked because the publisher thread dereferences the settings twice.
    if (!settings || !*settings) return state.SkipWithError("no settings");
    for (auto _ : state) {
        broker().purge();
        store.add_burst();
        kestrino::util::CancellationToken token;
        kestrino::util::TaskGroup threads{store.log()};
        const auto start = Clock::now();
        std::thread publisher{[&] {
            // The thread uses the token, the task group and the settings by reference, so it must
            // be joined before this iteration's locals go.
            upload::upload_publisher_run(**settings, store.handles(), threads, token, window);
        }};
        while (store.waiting() != 0) std::this_thread::sleep_for(2ms);
        // The clock is read after the poll that found no waiting image, so the time can include
        // one sleep of about 2 ms. Cancelling and joining come later and are not counted.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        token.cancel();
        publisher.join();
        // Only after the join, when the publisher no longer works on these rows and files.
        store.clear();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    // Counts image bytes only, 128 x 1,048,576 = 134,217,728 an iteration, in both benchmarks, so
    // their rates compare directly.
    state.SetBytesProcessed(state.iterations() * kBurst * static_cast<std::int64_t>(kImageSize));
}

// The anchor: plain amqp_basic_publish on a TLS connection in confirm mode, each publish waiting
// only while `window` messages are unconfirmed. Argument: the window.
void BM_BarePublisherAnchor(benchmark::State& state) {
    const auto window = static_cast<std::uint64_t>(state.range(0));
    Store store;
    const std::vector<std::uint8_t> body(store.message_size(), 0x5a);
    const std::string ca = broker().ca_file().string();
    for (auto _ : state) {
        broker().purge();
        // Started before the connection is made, since the other benchmark's time also includes
        // connecting.
        const auto start = Clock::now();
        auto conn = amqp_new_connection();
        timeval limit{10, 0};
        auto* socket = amqp_ssl_socket_new(conn);
        // The CA must be set before the socket opens, because the TLS handshake takes place in the
        // open call.
        amqp_ssl_socket_set_cacert(socket, ca.c_str());
        const int open_rc = amqp_socket_open_noblock(socket, "localhost", broker().port(), &limit);
        // Login is tried only on an open socket. The frame limit of 131072 bytes makes the library
        // split a body of this size into several frames.
        if (open_rc != AMQP_STATUS_OK ||
            amqp_login(conn, "/", 0, 131072, 60, AMQP_SASL_METHOD_PLAIN, kestrino::test::RabbitNode::user,
                       kestrino::test::RabbitNode::password)
                    .reply_type != AMQP_RESPONSE_NORMAL) {
            amqp_destroy_connection(conn);
            return state.SkipWithError("cannot connect");
        }
        amqp_channel_open(conn, 1);
        amqp_confirm_select(conn, 1);
        if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) {
            amqp_destroy_connection(conn);
            return state.SkipWithError("cannot open the channel");
        }
        amqp_basic_properties_t props{};
        // The flags tell the library which fields to send; a field set without its flag would be
        // left out. RabbitMQ refuses a user id other than the connection's own user, hence the
        // same constant as at login.
        props._flags = AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_USER_ID_FLAG;
        props.delivery_mode = AMQP_DELIVERY_PERSISTENT;
        props.user_id = amqp_cstring_bytes(kestrino::test::RabbitNode::user);
        std::uint64_t published = 0, confirmed = 0;
        bool failed = false;
        // Handles one frame per call and may leave the count unchanged, so callers loop on the
        // count or on failure.
        auto wait_confirm = [&] {
            amqp_frame_t frame{};
            if (amqp_simple_wait_frame(conn, &frame) != AMQP_STATUS_OK) {
                failed = true;
                return;
            }
            if (frame.frame_type != AMQP_FRAME_METHOD) return;
            if (frame.payload.method.id == AMQP_BASIC_ACK_METHOD) {
                const auto* ack = static_cast<const amqp_basic_ack_t*>(frame.payload.method.decoded);
                // Delivery tags count from 1 on a channel in confirm mode, so a multiple ack for
                // tag 40 means that 40 messages are confirmed, whatever the count was. A single
                // ack adds one.
                confirmed = ack->multiple != 0 ? ack->delivery_tag : confirmed + 1;
            } else if (frame.payload.method.id == AMQP_BASIC_NACK_METHOD) {
                failed = true;
            }
        };
        for (int i = 0; i < kBurst && !failed; ++i) {
            while (published - confirmed >= window && !failed) wait_confirm();
            // The library's byte struct has no const form; publishing only reads the body.
            amqp_bytes_t bytes{body.size(), const_cast<std::uint8_t*>(body.data())};
            if (amqp_basic_publish(conn, 1, amqp_cstring_bytes(upload::upload_exchange),
                                   amqp_cstring_bytes(upload::upload_routing_key), 0, 0, &props, bytes) != 0) {
                failed = true;
            }
            ++published;
        }
        while (confirmed < published && !failed) wait_confirm();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
        amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
        amqp_destroy_connection(conn);
        if (failed) return state.SkipWithError("publish failed");
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    state.SetBytesProcessed(state.iterations() * kBurst * static_cast<std::int64_t>(kImageSize));
}
// Each window's pair runs side by side, so that a change of the machine's load hits both.
BENCHMARK(BM_OurPublisher)->Arg(8)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
// The fixed count of 4 iterations gives both sides the same work, 512 images for each window.
BENCHMARK(BM_BarePublisherAnchor)->Arg(8)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OurPublisher)->Arg(64)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePublisherAnchor)->Arg(64)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
