#include "service/tesselo/upload/amqp_proxy_tunnel.hpp"
#include "service/tesselo/upload/amqp_publisher.hpp"
#include "service/tesselo/upload/amqp_settings.hpp"
#include "service/tesselo/upload/upload_message.hpp"
#include "service/tesselo/upload/upload_queue.hpp"
#include "service/tesselo/upload/upload_service.hpp"

#include "core/app_paths.hpp"
#include "core/cli_args.hpp"
#include "fbs/processing_instance_api_generated.h"
#include "service/config/config_service.hpp"
#include "service/db/database.hpp"
#include "service/db/image_queries.hpp"
#include "service/db/upload_device.hpp"
#include "service/device/device_registry.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/tesselo/upload/connect_proxy.hpp"
#include "service/tesselo/upload/rabbitmq_node.hpp"
#include "support/bed_unavailable.hpp"
#include "support/scoped_env.hpp"
#include "support/app_paths_under.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <spdlog/sinks/base_sink.h>

#include <arpa/inet.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace kestrino::service::tesselo::upload {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// Collects formatted lines; safe to read while other threads log.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::string text() {
        std::lock_guard lock{this->mutex_};
        return text_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t out;
        this->formatter_->format(msg, out);
        text_.append(out.data(), out.size());
    }
    void flush_() override {}

private:
    std::string text_;
};

// The program's broker, started once by the first test that asks for it; without one, why not.
struct BrokerStart {
    std::unique_ptr<test::RabbitNode> node;
    std::string why_not;
};

const BrokerStart& broker_start() {
    static const BrokerStart start = [] {
        BrokerStart started;
        try {
            started.node = std::make_unique<test::RabbitNode>();
        } catch (const std::exception& e) {
            started.why_not = e.what();
        }
        return started;
    }();
    return start;
}

test::RabbitNode& broker() {
    const auto& start = broker_start();
    if (!start.node) throw std::runtime_error{"no broker: " + start.why_not};
    return *start.node;
}

// A TCP peer on loopback that takes connections and never says a word.
class SilentPeer {
public:
    SilentPeer() {
        listener_ = test::listen_on_loopback(8, port_);
    }
    ~SilentPeer() {
        for (int fd : accepted_) ::close(fd);
        ::close(listener_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // Takes the next connection, if one arrives within the time; it stays open and unanswered.
    bool accept_one(std::chrono::milliseconds limit) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        accepted_.push_back(fd);
        return true;
    }

    // Takes the next connection for the caller, who closes it; -1 when none arrives in time.
    int accept_fd(std::chrono::milliseconds limit) {
        pollfd p{listener_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
        return ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> accepted_;
};

// Thaws the broker however the test ends.
struct ThawOnExit {
    ~ThawOnExit() { broker().thaw(); }
};

// The names of the process's threads, as the system knows them.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    return names;
}

const std::set<std::string> kUploadThreads = {"AMQP publisher", "AMQP watchdog", "AMQP TLS pump", "upload feed"};

// Whether a thread of that name is asleep (blocked), as the system sees it.
bool thread_asleep(const std::string& wanted) {
    for (const auto& task : std::filesystem::directory_iterator{"/proc/self/task"}) {
        std::ifstream comm{task.path() / "comm"};
        std::string name;
        if (!std::getline(comm, name) || name != wanted) continue;
        std::ifstream stat{task.path() / "stat"};
        std::string line;
        std::getline(stat, line);
        // "pid (comm) state ...": the state follows the name's closing parenthesis.
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
    }
    return false;
}

bool any_upload_thread() {
    return std::ranges::any_of(thread_names(), [](const std::string& name) { return kUploadThreads.contains(name); });
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
    return test::eventually(done, limit);
}

class UploadTest : public testing::Test {
protected:
    void make(std::optional<std::filesystem::path> cert) {
        core::CliArgs args;
        args.tesselo_cert_path = std::move(cert);
        auto paths = test::app_paths_under(dir_.path());
        if (!core::app_paths_create_dirs(paths)) throw std::runtime_error{"cannot create the application folders"};
        sink_->set_pattern("%l %v");
        log_->set_level(spdlog::level::trace);
        config_ = config::config_service_new(args, std::move(paths), config_log_);
        registry_ = std::make_shared<device::DeviceRegistry>(config_);
        spdlog::logger db_log{"db"};
        db_ = db::db_new(config_, db_log).value();
    }

    // Stores an image row of the device with a file of `size` distinct bytes; returns the file.
    std::vector<std::uint8_t> add_image(const std::string& article, const std::string& serial, std::size_t size,
                                        int format = 0, bool with_file = true) {
        db::ImageData image;
        image.uuid = uuids_();
        image.camera_article_number = "CAM1";
        image.camera_serial_number = "100";
        image.uploader_article_number = article;
        image.uploader_serial_number = serial;
        image.uploader_user_defined_name = "Line 3";
        image.target_dataset_id = uuids_();
        image.tags = {"good"};
        image.width = 4;
        image.height = 2;
        image.channels = 3;
        image.data_format = static_cast<std::int8_t>(format);
        image.metadata = {{"lot", "42"}};
        std::vector<std::uint8_t> bytes(size);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random_());
        if (with_file) {
            std::ofstream out{core::image_file_path(config_->paths, image.uuid, format), std::ios::binary};
            out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        db::image_data_insert(*db_, image).value();
        return bytes;
    }

    UploadHandles handles() const { return UploadHandles{config_, db_, registry_, log_}; }

    std::vector<db::ImageData> rows() { return db::image_data_select_page(*db_, 0, 100000).value().rows; }
    std::size_t ready_count() {
        std::size_t n = 0;
        for (const auto& row : rows()) n += row.status == db::ImageDataStatus::Ready ? 1 : 0;
        return n;
    }

    test::ScopedEnv no_proxy_{"https_proxy", nullptr};  // the direct path, whatever the machine sets
    test::TempDir dir_;
    util::Runtime runtime_{2, 4};
    std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
    // The cloud service's log, which the upload writes to; the settings write elsewhere.
    std::shared_ptr<spdlog::logger> log_ = std::make_shared<spdlog::logger>("kestrino::service::tesselo", sink_);
    std::shared_ptr<LineSink> config_sink_ = std::make_shared<LineSink>();
    std::shared_ptr<spdlog::logger> config_log_ =
        std::make_shared<spdlog::logger>("kestrino::service::config", config_sink_);
    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<device::DeviceRegistry> registry_;
    std::shared_ptr<db::Database> db_;
    boost::uuids::random_generator uuids_;
    std::mt19937 random_{7};
};

// The upload against the program's broker, which these tests share.
class BrokerUploadTest : public UploadTest {
protected:
    void SetUp() override {
        if (const auto& start = broker_start(); !start.node) KESTRINO_BED_UNAVAILABLE("no broker: " << start.why_not);
    }
};

const fbs::ImageDataV1* parse_message(const std::vector<std::uint8_t>& bytes) {
    flatbuffers::Verifier verifier{bytes.data(), bytes.size()};
    if (!verifier.VerifyBuffer<fbs::ProcessingInstanceImageData>(nullptr)) return nullptr;
    return flatbuffers::GetRoot<fbs::ProcessingInstanceImageData>(bytes.data())->data_as_ImageDataV1();
}

std::vector<std::uint8_t> data_of(const fbs::ImageDataV1* image) {
    return {image->data()->begin(), image->data()->end()};
}

// ---- Settings ------------------------------------------------------------------------------------

// The reader gets exactly the string's bytes in a buffer of their size, so a read past the end shows.
util::Result<std::optional<AmqpSettings>> settings_of(const std::string& url,
                                                      const std::optional<std::filesystem::path>& cert = std::nullopt) {
    const std::vector<char> exact{url.begin(), url.end()};
    return amqp_settings_from_connection_string({exact.data(), exact.size()}, cert);
}

TEST(AmqpSettingsTest, ReadsTheConnectionString) {
    struct Case {
        std::string url;
        std::uint16_t port;
        std::string vhost;
        std::uint16_t heartbeat;
    };
    const Case cases[] = {
        {"amqp://u:p@broker.example", 5672, "/", 60},
        {"amqps://u:p@broker.example", 5671, "/", 60},
        {"amqps://u:p@broker.example:7000/", 7000, "/", 60},
        {"amqps://u:p@broker.example/images", 5671, "images", 60},
        {"amqps://u:p@broker.example/?heartbeat=15", 5671, "/", 15},
        {"amqps://u:p@broker.example/?heartbeat=70000", 5671, "/", 60},
        {"amqps://u:p@broker.example/?heartbeat=x", 5671, "/", 60},
        // An empty query before a fragment, and a fragment after the query, are no parameters.
        {"amqps://u:p@broker.example/?#", 5671, "/", 60},
        {"amqps://u:p@broker.example/images?#heartbeat=5", 5671, "images", 60},
        {"amqps://u:p@broker.example/?heartbeat=15#x", 5671, "/", 15},
        {"amqps://u:p@broker.example/?a&&heartbeat=20&", 5671, "/", 20},
    };
    for (const auto& c : cases) {
        auto settings = settings_of(c.url);
        ASSERT_TRUE(settings) << c.url;
        ASSERT_TRUE(settings->has_value()) << c.url;
        const auto& args = (**settings).open_args;
        EXPECT_EQ(args.port, c.port) << c.url;
        EXPECT_EQ(args.vhost, c.vhost) << c.url;
        EXPECT_EQ(args.heartbeat, c.heartbeat) << c.url;
        EXPECT_EQ(args.host, "broker.example");
        EXPECT_EQ(args.server_name, "broker.example");
        EXPECT_EQ(args.user, "u");
        EXPECT_EQ(args.password, "p");
        EXPECT_EQ((**settings).user, "u");
    }
    auto literal = amqp_settings_from_connection_string("amqps://u:p@[::1]:7000/", std::nullopt);
    ASSERT_TRUE(literal);
    EXPECT_EQ((**literal).open_args.host, "::1");
    EXPECT_EQ((**literal).open_args.server_name, "::1");
    auto empty = amqp_settings_from_connection_string("", std::nullopt);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->has_value());
}

TEST(AmqpSettingsTest, RejectsUnusableStringsWithoutShowingThem) {
    test::TempDir dir;
    test::write_file(dir / "not-pem.txt", "hello");
    struct Case {
        std::string url;
        std::optional<std::filesystem::path> cert;
        std::string message;
    };
    const Case cases[] = {
        {"amqps://broker.example/", std::nullopt, "Missing user from AMQP URL"},
        {"amqps:opaque-pass-word", std::nullopt, "Missing user from AMQP URL"},
        {"::: pass-word", std::nullopt, "Failed to parse AMQP URL"},
        {"http://u:pass-word@broker.example/", std::nullopt, "Failed to parse AMQP URL"},
        {"amqps://" + std::string(256, 'u') + ":pass-word@broker.example/", std::nullopt, "Failed to parse AMQP URL"},
        {"amqps://u:pass-word@broker.example/", dir / "missing.pem", "Failed to create TLS adaptor for AMQP"},
        {"amqps://u:pass-word@broker.example/", dir / "not-pem.txt", "Failed to create TLS adaptor for AMQP"},
        // Characters outside the URL syntax never reach the URL parser.
        {std::string{"amqps:\x01pass-word"}, std::nullopt, "Failed to parse AMQP URL"},
        {std::string{"amqps://u:pass-word@broker.example/\x7f"}, std::nullopt, "Failed to parse AMQP URL"},
        {"amqps://u:pass-word@broker.example/ vhost", std::nullopt, "Failed to parse AMQP URL"},
        {"amqps://u:pass-word@broker.example/caf\xc3\xa9", std::nullopt, "Failed to parse AMQP URL"},
        {"amqps:pass-word`", std::nullopt, "Failed to parse AMQP URL"},
        {"amqps:?", std::nullopt, "Failed to parse AMQP URL"},
        {"amqps:[", std::nullopt, "Failed to parse AMQP URL"},
        {"amqps://u:pass-word@broker.example@#x", std::nullopt, "Failed to parse AMQP URL"},
        {std::string{"amqps://u:pass-word@broker.example/"} + '\0', std::nullopt, "Failed to parse AMQP URL"},
    };
    for (const auto& c : cases) {
        auto settings = settings_of(c.url, c.cert);
        ASSERT_FALSE(settings) << c.url;
        EXPECT_EQ(settings.error().message(), c.message) << c.url;
        EXPECT_THAT(settings.error().chain(), Not(HasSubstr("pass-word")));
    }
}

// ---- Message and queue ---------------------------------------------------------------------------

TEST_F(UploadTest, BuildsOneMessagePerReadableImageAndSetsApartTheOthers) {
    make(std::nullopt);
    auto first = add_image("A", "1", 300, 2);
    add_image("A", "1", 10, 0, /*with_file=*/false);
    auto third = add_image("A", "1", 0, 0);
    auto all = rows();
    // A zero-sized, format-0 image without dimensions keeps them out of its table.
    all[2].width = all[2].height = all[2].channels = 0;
    all[2].tags.clear();
    all[2].metadata.clear();

    auto built = build_upload_message(*config_, *log_, all);
    ASSERT_EQ(built.items.size(), 2u);
    ASSERT_EQ(built.unreadable.size(), 1u);
    EXPECT_EQ(built.unreadable[0].image_id, static_cast<std::int64_t>(all[1].id));
    EXPECT_EQ(built.unreadable[0].image_file_path, core::image_file_path(config_->paths, all[1].uuid, 0));
    EXPECT_THAT(sink_->text(), HasSubstr("error Failed to read image '" +
                                         built.unreadable[0].image_file_path.string() + "': "));

    const auto* image = parse_message(built.items[0].message);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(built.items[0].image_id, static_cast<std::int64_t>(all[0].id));
    EXPECT_EQ(image->uuid()->str(), boost::uuids::to_string(all[0].uuid));
    EXPECT_EQ(image->target_dataset_id()->str(), boost::uuids::to_string(all[0].target_dataset_id));
    EXPECT_EQ(image->data_format(), fbs::DataFormat::JPG);
    EXPECT_EQ(data_of(image), first);
    ASSERT_EQ(image->tags()->size(), 1u);
    EXPECT_EQ(image->metadata()->Get(0)->key()->str(), "lot");
    EXPECT_EQ(image->width(), 4u);

    const auto* bare = parse_message(built.items[1].message);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(data_of(bare), third);
    ASSERT_NE(bare->tags(), nullptr);
    EXPECT_EQ(bare->tags()->size(), 0u);
    ASSERT_NE(bare->metadata(), nullptr);
    EXPECT_EQ(bare->metadata()->size(), 0u);
    EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(bare)->CheckField(fbs::ImageDataV1::VT_WIDTH));
    EXPECT_FALSE(reinterpret_cast<const flatbuffers::Table*>(bare)->CheckField(fbs::ImageDataV1::VT_DATA_FORMAT));

    EXPECT_TRUE(build_upload_message(*config_, *log_, {}).items.empty());
}

TEST_F(UploadTest, QueuePassesWalkTheRegisteredDevicesInIdOrderAndStartOverWhenEmpty) {
    make(std::nullopt);
    for (int i = 0; i < 20; ++i) add_image("A", "1", 8);
    add_image("B", "2", 8);  // not registered
    UploadQueue queue{handles()};
    EXPECT_TRUE(queue.next_batch().value().empty());
    registry_->set_registered({{"A", "1"}});
    std::vector<std::size_t> sizes;
    std::vector<std::int64_t> firsts;
    for (int pass = 0; pass < 5; ++pass) {
        auto items = queue.next_batch().value();
        sizes.push_back(items.size());
        firsts.push_back(items.empty() ? 0 : items.front().image_id);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 8, 4, 0, 8}));
    EXPECT_EQ(firsts, (std::vector<std::int64_t>{1, 9, 17, 0, 1}));
}

// Image rows that do not read (bad stored text) are passed over with one WARN for the queue, and
// the images after them are still uploaded, also past a window of nothing but unreadable rows.
TEST_F(UploadTest, QueuePassesOverUnreadableRowsWithOneWarning) {
    make(std::nullopt);
    for (int i = 0; i < 12; ++i) add_image("A", "1", 8);
    db_->with_connection([](db::Connection& conn) { conn.exec("UPDATE image_data SET tags = 'x' WHERE id <= 8"); });
    registry_->set_registered({{"A", "1"}});
    UploadQueue queue{handles()};
    std::vector<std::vector<std::int64_t>> passes;
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<std::int64_t> ids;
        for (const auto& item : queue.next_batch().value()) ids.push_back(item.image_id);
        passes.push_back(ids);
    }
    using Ids = std::vector<std::int64_t>;
    EXPECT_EQ(passes, (std::vector<Ids>{{}, {9, 10, 11, 12}, {}, {}}));
    EXPECT_FALSE(queue.found_nothing());  // the last pass met the unreadable rows: it goes on past them
    EXPECT_THAT(queue.next_batch().value(), testing::SizeIs(4));
    const auto text = sink_->text();
    const std::string warning = "warning Skipped 8 unreadable image rows, the first is row 1: "
                                "Invalid value in column 'tags'";
    EXPECT_THAT(text, HasSubstr(warning));
    EXPECT_EQ(text.find("warning Skipped"), text.rfind("warning Skipped")) << text;
}

TEST_F(UploadTest, FinishingABatchMarksOrDeletesAsTheSettingSays) {
    make(std::nullopt);
    for (int i = 0; i < 4; ++i) add_image("A", "1", 8);
    auto all = rows();
    auto path = [&](std::size_t i) { return core::image_file_path(config_->paths, all[i].uuid, 0); };

    config_->config_set_delete_data_after_upload(false);
    UploadQueue queue{handles()};
    queue.finish_batch({{path(0), static_cast<std::int64_t>(all[0].id)}});
    EXPECT_EQ(rows()[0].status, db::ImageDataStatus::Uploaded);
    EXPECT_TRUE(std::filesystem::exists(path(0)));

    config_->config_set_delete_data_after_upload(true);
    std::filesystem::remove(path(2));
    queue.finish_batch({{path(1), static_cast<std::int64_t>(all[1].id)}, {path(2), static_cast<std::int64_t>(all[2].id)}});
    auto left = rows();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[1].id, all[3].id);
    EXPECT_FALSE(std::filesystem::exists(path(1)));
    EXPECT_TRUE(std::filesystem::exists(path(3)));
    EXPECT_THAT(sink_->text(), HasSubstr("error Failed to delete file '" + path(2).string() + "': "));
}

TEST(BackoffTest, GrowsToThreeMinutesAndStays) {
    Backoff backoff;
    std::vector<long> seen;
    for (int i = 0; i < 9; ++i) seen.push_back(backoff.next().count());
    EXPECT_EQ(seen, (std::vector<long>{3, 5, 10, 30, 60, 120, 180, 180, 180}));
}

// ---- Proxy tunnel -------------------------------------------------------------------------------

TEST(AmqpProxyTest, OpensATunnelOnlyOnATwoHundredReply) {
    const std::string ok = "Failed to create proxy channel";
    struct Case {
        std::vector<std::string> reply;
        bool accepted;
    };
    const Case cases[] = {
        {{"HTTP/1.1 200 Connection established\r\n\r\n"}, true},
        {{"HTTP/1.0 204 ok\r\nVia: x\r", "\n\r", "\n"}, true},  // in pieces, the last one short
        {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, false},
        {{"HTTP/1.1 502 Bad Gateway\r\n\r\n"}, false},
        {{"HTTP/1.1 200 \xff\xfe\r\n\r\n"}, false},  // not UTF-8
        {{"HTTP/1.1 200 OK\r\n"}, false},              // closed before the empty line
        {{}, false},                                       // closed without a reply
        {{"200\r\n\r\n"}, false},                      // one word
        {{std::string(20000, 'x')}, false},                // endless reply: capped
    };
    for (const auto& c : cases) {
        test::ConnectProxy proxy{c.reply, false};
        test::ScopedEnv env{"https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str()};
        auto stream = amqp_proxy_connect("broker.example:5671", 5s);
        EXPECT_EQ(stream.has_value(), c.accepted) << (c.reply.empty() ? "" : c.reply[0].substr(0, 40));
        if (!c.accepted && !stream) {
            EXPECT_EQ(stream.error().message(), "network io error: " + ok);
        }
        ASSERT_EQ(proxy.requests().size(), 1u);
        EXPECT_EQ(proxy.requests()[0], "CONNECT broker.example:5671 HTTP/1.1\r\n\r\n");
    }
}

// The TLS bridge under back-pressure: the far side reads nothing until every buffer on the way is
// full, so TLS takes its writes in parts while more bytes queue behind them; then all 32 MB
// arrive intact and in order.
TEST(TlsBridgeTest, CarriesLargeWritesThroughAFullSocket) {
    const test::TestCertificates certificates;  // the test CA and its localhost certificate
    constexpr std::size_t total = 32 * 1024 * 1024;
    auto byte_at = [](std::size_t i) { return static_cast<char>((i * 131) ^ (i >> 13)); };
    SilentPeer listener;
    std::atomic<bool> client_full{false};
    std::size_t received = 0;
    bool intact = true;
    std::thread server{[&] {
        int fd = -1;
        for (int i = 0; i < 600 && fd < 0; ++i) fd = listener.accept_fd(100ms);
        ASSERT_GE(fd, 0);
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx, certificates.certificate_file().c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx, certificates.key_file().c_str(), SSL_FILETYPE_PEM);
        timeval idle_limit{10, 0};  // a bridge that stopped carrying ends the read
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle_limit, sizeof idle_limit);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            while (!client_full) std::this_thread::sleep_for(1ms);
            char buf[64 * 1024];
            while (received < total) {
                int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0) break;
                for (int k = 0; k < n; ++k) intact = intact && buf[k] == byte_at(received + static_cast<std::size_t>(k));
                received += static_cast<std::size_t>(n);
            }
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
        ::close(fd);
    }};
    auto stream = amqp_proxy_connect("localhost:" + std::to_string(listener.port()), 10s);
    ASSERT_TRUE(stream);
    AmqpOpenArgs args;
    args.server_name = "localhost";
    args.ca_file = certificates.ca_file();
    int client = -1;
    util::TaskGroup threads{std::make_shared<spdlog::logger>("bridge")};
    auto bridge = TlsBridge::start(std::move(*stream), args, 10s, client, threads);
    ASSERT_TRUE(bridge) << bridge.error().message();
    std::vector<char> chunk(256 * 1024);
    std::size_t sent = 0;
    while (sent < total) {
        for (std::size_t k = 0; k < chunk.size(); ++k) chunk[k] = byte_at(sent + k);
        auto n = ::send(client, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN) break;
        client_full = true;  // everything on the way is full: let the far side read
        pollfd p{client, POLLOUT, 0};
        ::poll(&p, 1, 1000);
    }
    client_full = true;
    server.join();
    ::close(client);
    EXPECT_EQ(sent, total);
    EXPECT_EQ(received, total);
    EXPECT_TRUE(intact);
}

TEST(AmqpProxyTest, ReadsTheProxyAddressFromTheEnvironment) {
    {
        test::ScopedEnv env{"https_proxy", nullptr};
        EXPECT_EQ(amqp_proxy_address(), std::nullopt);
    }
    const std::pair<const char*, std::string> cases[] = {
        {"http://proxy:3128", "proxy:3128"},
        {"https://proxy:3128", "proxy:3128"},
        {"HTTP://proxy:3128", "HTTP://proxy:3128"},
        {"proxy:3128", "proxy:3128"},
        {"", ""},
    };
    for (const auto& [value, address] : cases) {
        test::ScopedEnv env{"https_proxy", value};
        EXPECT_EQ(amqp_proxy_address(), std::optional<std::string>{address}) << value;
    }
    test::ScopedEnv empty{"https_proxy", ""};
    auto stream = amqp_proxy_connect("127.0.0.1:1", 2s);  // an empty proxy address is no fall-back
    ASSERT_FALSE(stream);
}

// ---- Against the real broker ---------------------------------------------------------------------

TEST_F(BrokerUploadTest, PublishesToTheBrokerAndFinishesOnlyConfirmedImages) {
    make(broker().ca_file());
    broker().drain();
    registry_->set_registered({{"A", "1"}});
    config_->config_set_delete_data_after_upload(false);
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 100; ++i) sent.push_back(add_image("A", "1", 500 + static_cast<std::size_t>(i) * 37));
    // Large ones fill the socket buffers, so that TLS must take its writes in parts.
    for (int i = 0; i < 6; ++i) sent.push_back(add_image("A", "1", 2 * 1024 * 1024 + static_cast<std::size_t>(i)));
    add_image("A", "1", 10, 0, /*with_file=*/false);
    add_image("B", "2", 10);  // not registered: stays
    auto service = upload_service_new(config_, db_, registry_, log_);

    // A string without user information is refused and starts nothing.
    auto refused = runtime_.block_on(service->restart("amqps://localhost:1/"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "Missing user from AMQP URL");

    ASSERT_TRUE(runtime_.block_on(service->restart(broker().url())));
    ASSERT_TRUE(eventually([&] { return ready_count() == 1; }));
    runtime_.block_on(service->stop());

    auto received = broker().drain();
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto* image = parse_message(received[i].body);
        ASSERT_NE(image, nullptr) << i;
        EXPECT_EQ(data_of(image), sent[i]) << i;  // byte for byte, in id order
        EXPECT_EQ(received[i].delivery_mode, 2);
        EXPECT_EQ(received[i].user_id, std::optional<std::string>{"hub"});
        EXPECT_EQ(received[i].flags, AMQP_BASIC_DELIVERY_MODE_FLAG | AMQP_BASIC_USER_ID_FLAG);
    }
    auto after = rows();
    for (const auto& row : after) {
        EXPECT_EQ(row.status, row.uploader_article_number == "A" ? db::ImageDataStatus::Uploaded
                                                                 : db::ImageDataStatus::Ready);
    }
    auto devices = db::upload_device_get_all(*db_).value();
    ASSERT_FALSE(devices.empty());
    EXPECT_TRUE(devices[0].last_data_exchanged_with_tesselo.has_value());
    auto log = sink_->text();
    EXPECT_THAT(log, HasSubstr("info AMQP connection opened"));
    EXPECT_THAT(log, HasSubstr("info AMQP channel opened"));
    EXPECT_THAT(log, testing::ContainsRegex("debug Uploaded message \\([0-9]+ B\\)"));
    EXPECT_THAT(log, HasSubstr("info AMQP channel closed successfully"));
    EXPECT_THAT(log, HasSubstr("info AMQP connection closed successfully"));
    EXPECT_THAT(log, Not(HasSubstr("Failed to upload message")));  // one connection carried everything

    // Delete-after-upload removes exactly the confirmed rows and their files.
    config_->config_set_delete_data_after_upload(true);
    for (int i = 0; i < 20; ++i) add_image("A", "1", 64);
    std::vector<std::filesystem::path> files;
    for (const auto& row : rows()) {
        if (row.status == db::ImageDataStatus::Ready && row.uploader_article_number == "A") {
            files.push_back(core::image_file_path(config_->paths, row.uuid, 0));
        }
    }
    ASSERT_TRUE(runtime_.block_on(service->restart(broker().url())));
    ASSERT_TRUE(eventually([&] { return rows().size() == after.size(); }));
    runtime_.block_on(service->stop());
    EXPECT_EQ(broker().drain().size(), 20u);
    for (const auto& file : files) EXPECT_FALSE(std::filesystem::exists(file)) << file;
    EXPECT_EQ(ready_count(), 1u);

    // A wrong password: the open fails, the back-off begins, and the password shows nowhere.
    add_image("A", "1", 64);
    ASSERT_TRUE(runtime_.block_on(service->restart(broker().url("wrong-Pass-9"))));
    ASSERT_TRUE(eventually([&] { return sink_->text().find("Retrying in 3s...") != std::string::npos; }));
    runtime_.block_on(service->stop());
    log = sink_->text();
    EXPECT_THAT(log, HasSubstr("warning Failed to open AMQP connection: AMQP connection open error: "));
    EXPECT_THAT(log, Not(HasSubstr("wrong-Pass-9")));
    EXPECT_THAT(log, Not(HasSubstr(test::RabbitNode::password)));
    EXPECT_EQ(ready_count(), 2u);

    // Through a CONNECT proxy the upload works; a refusing proxy gives the tunnel's error.
    {
        test::ConnectProxy proxy{{"HTTP/1.1 200 Connection established\r\n\r\n"}, true};
        test::ScopedEnv env{"https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str()};
        ASSERT_TRUE(runtime_.block_on(service->restart(broker().url())));
        ASSERT_TRUE(eventually([&] { return ready_count() == 1; }));
        runtime_.block_on(service->stop());
        ASSERT_FALSE(proxy.requests().empty());
        EXPECT_EQ(proxy.requests()[0], "CONNECT localhost:" + std::to_string(broker().port()) + " HTTP/1.1\r\n\r\n");
        EXPECT_EQ(broker().drain().size(), 1u);
    }
    {
        test::ConnectProxy proxy{{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, false};
        test::ScopedEnv env{"https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str()};
        ASSERT_TRUE(runtime_.block_on(service->restart(broker().url())));
        ASSERT_TRUE(eventually([&] { return !proxy.requests().empty(); }));
        ASSERT_TRUE(eventually([&] {
            return sink_->text().find("warning Failed to open AMQP connection: AMQP network error: network io error: "
                                      "Failed to create proxy channel. Retrying in 3s...") != std::string::npos;
        }));
        runtime_.block_on(service->stop());
    }
}

// The upload is part of the cloud service: its lines are the service's, and its threads, each
// named, have ended when the service's task returns.
TEST_F(UploadTest, LinesAndThreadsBelongToTheCloudService) {
    make(broker().ca_file());
    broker().drain();
    registry_->set_registered({{"A", "1"}});
    add_image("A", "1", 64);
    auto cloud = tesselo_service_new(config_, db_, registry_, runtime_.blocking(), log_).value();
    ASSERT_TRUE(runtime_.block_on(cloud->upload()->restart(broker().url())));
    ASSERT_TRUE(eventually([&] { return ready_count() == 0; }));
    const auto names = thread_names();
    for (const auto& name : kUploadThreads) EXPECT_EQ(names.count(name), 1u) << name;

    util::CancellationToken stop;
    stop.cancel();
    runtime_.block_on(cloud->run(stop));
    EXPECT_FALSE(any_upload_thread());
    const auto log = sink_->text();
    EXPECT_THAT(log, HasSubstr("info AMQP connection opened\n"));
    EXPECT_THAT(log, testing::ContainsRegex("debug Uploaded message \\([0-9]+ B\\)"));
    EXPECT_THAT(log, HasSubstr("info AMQP connection closed successfully\n"));
    EXPECT_THAT(log, testing::EndsWith("info Tesselo service stopped\n"));
    EXPECT_THAT(config_sink_->text(), Not(HasSubstr("AMQP")));
    EXPECT_EQ(broker().drain().size(), 1u);
}

// A stop waits for the publisher's threads at most its grace: with the feed held by a database
// that another thread keeps busy, the stop names what still runs and leaves it, and everything
// ends on its own once the database is free, without publishing what the feed then builds.
TEST_F(UploadTest, StopGivesUpOnThreadsStillRunningAfterTheGraceAndNamesThem) {
    make(broker().ca_file());
    broker().drain();
    registry_->set_registered({{"A", "1"}});
    add_image("A", "1", 64);
    auto service = upload_service_new(config_, db_, registry_, log_);
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder{[&, released = release.get_future()] {
        db_->with_connection([&](db::Connection&) {
            held.set_value();
            released.wait_for(60s);  // a stop that never gives up is let go, to fail below
        });
    }};
    held.get_future().wait();
    ASSERT_TRUE(runtime_.block_on(service->restart(broker().url())));
    ASSERT_TRUE(eventually([] { return thread_asleep("upload feed"); }));  // in its first pass

    const auto before = sink_->text().size();
    runtime_.block_on(service->stop(300ms));
    EXPECT_THAT(sink_->text().substr(before),
                testing::ContainsRegex("warning Gave up waiting for tasks at shut-down: AMQP publisher, .*upload feed"));
    release.set_value();
    holder.join();
    EXPECT_TRUE(eventually([] { return !any_upload_thread(); }));
    EXPECT_EQ(ready_count(), 1u);
    EXPECT_TRUE(broker().drain().empty());
}

struct HostileVhost {
    const char* name;
    std::string in_url;  // percent-encoded
    std::string shown;   // in the log line
};

const HostileVhost kHostileVhosts[] = {
    {"newline_and_fake_error", "x%0A%7C2025-03-04%2009%3A15%3A02%7C%20ERROR%20forged",
     R"(x\n|2025-03-04 09:15:02| ERROR forged)"},
    {"carriage_return", "ok%0DERROR", R"(ok\rERROR)"},
    {"escape_sequence", "%1B%5B2Kred", R"(\u{1b}[2Kred)"},
    {"right_to_left_override", "cam%E2%80%AEgnp", R"(cam\u{202e}gnp)"},
};

// The connection string comes from the cloud and the refusal's text from the broker, which quotes
// the virtual host it does not know: the refusal reaches the log escaped, on its one line.
TEST_F(BrokerUploadTest, BrokerRefusalIsLoggedEscapedOnOneLine) {
    make(broker().ca_file());
    auto service = upload_service_new(config_, db_, registry_, log_);
    for (const auto& c : kHostileVhosts) {
        SCOPED_TRACE(c.name);
        const auto before = sink_->text().size();
        ASSERT_TRUE(runtime_.block_on(service->restart(broker().url() + c.in_url)));
        ASSERT_TRUE(eventually([&] { return sink_->text().find("Retrying in 3s...", before) != std::string::npos; }));
        runtime_.block_on(service->stop());

        std::vector<std::string> refused;
        std::istringstream lines{sink_->text().substr(before)};
        for (std::string line; std::getline(lines, line);)
            if (line.find("Failed to open AMQP connection") != std::string::npos) refused.push_back(line);
        EXPECT_EQ(refused, std::vector<std::string>{"warning Failed to open AMQP connection: AMQP connection open "
                                                    "error: 530 NOT_ALLOWED - vhost " + c.shown +
                                                    " not found. Retrying in 3s..."});
    }
    EXPECT_EQ(sink_->text().find('\r'), std::string::npos);
}

// A stop while the publisher is still connecting, or waits to retry, ends at once: no step of the
// open is left to run out its own time limit.
TEST_F(BrokerUploadTest, StopWhileConnectingOrWaitingToRetryEndsAtOnce) {
    make(broker().ca_file());
    registry_->set_registered({{"A", "1"}});
    add_image("A", "1", 64);
    struct Case {
        const char* name;
        bool through_proxy;  // the silent peer as the proxy, else as the broker
        bool refused;        // nobody listens: the open fails and the back-off waits
    };
    const Case cases[] = {
        {"TLS handshake with a silent broker", false, false},
        {"CONNECT to a silent proxy", true, false},
        {"back-off after a refused connection", false, true},
    };
    auto service = upload_service_new(config_, db_, registry_, log_);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SilentPeer peer;
        const auto closed_port = test::free_loopback_port();
        const auto silent = "127.0.0.1:" + std::to_string(peer.port());
        test::ScopedEnv env{"https_proxy", c.through_proxy ? ("http://" + silent).c_str() : nullptr};
        const auto port = c.refused ? closed_port : c.through_proxy ? broker().port() : peer.port();
        const auto before = sink_->text().size();
        ASSERT_TRUE(runtime_.block_on(service->restart(std::string{"amqps://hub:pw@localhost:"} +
                                                       std::to_string(port) + "/")));
        if (c.refused) {
            ASSERT_TRUE(eventually([&] { return sink_->text().find("Retrying in 3s...", before) != std::string::npos; }));
        } else {
            ASSERT_TRUE(peer.accept_one(30s));  // the publisher now waits on the silent peer
        }
        const auto start = std::chrono::steady_clock::now();
        runtime_.block_on(service->stop());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        EXPECT_EQ(sink_->text().find("AMQP connection opened", before), std::string::npos);
    }
    EXPECT_EQ(ready_count(), 1u);
}

// A stop in the middle of an upload, with the broker working or frozen (it keeps its connections
// but answers nothing): the publisher ends within the close grace, every image it finished was
// confirmed and so is in the queue, and every other one still waits with its file.
TEST_F(BrokerUploadTest, StopWithImagesInFlightEndsInTimeAndKeepsTheUnconfirmedOnes) {
    make(broker().ca_file());
    registry_->set_registered({{"A", "1"}});
    config_->config_set_delete_data_after_upload(true);
    for (const bool frozen : {false, true}) {
        SCOPED_TRACE(frozen ? "frozen broker" : "working broker");
        broker().purge();
        std::map<std::string, std::filesystem::path> files;  // uuid → file of every image
        auto add_images = [&](int count) {
            for (int i = 0; i < count; ++i) add_image("A", "1", 32 * 1024);
            for (const auto& row : rows()) {
                files[boost::uuids::to_string(row.uuid)] = core::image_file_path(config_->paths, row.uuid, 0);
            }
        };
        add_images(frozen ? 40 : 400);
        const auto first = rows().size();
        const auto before = sink_->text().size();
        auto published = [&] { return count_of(sink_->text().substr(before), "debug Uploaded message ("); };
        auto service = upload_service_new(config_, db_, registry_, log_);
        ThawOnExit thaw;
        // By address: the broker's certificate names 127.0.0.1 as an address entry.
        ASSERT_TRUE(runtime_.block_on(service->restart(broker().url(test::RabbitNode::password, "127.0.0.1"))));
        if (frozen) {
            // Everything so far is confirmed; what is published after the freeze cannot be.
            ASSERT_TRUE(eventually([&] { return rows().empty(); }));
            broker().freeze();
            add_images(20);
            ASSERT_TRUE(eventually([&] { return broker().unread_bytes() > 64 * 1024; }));  // in flight
        } else {
            ASSERT_TRUE(eventually([&] { return rows().size() < first - 16; }));
        }
        const auto start = std::chrono::steady_clock::now();
        runtime_.block_on(service->stop());
        EXPECT_LT(std::chrono::steady_clock::now() - start, frozen ? 6s : 2s);
        const auto left = rows();
        broker().thaw();

        std::set<std::string> arrived;
        for (const auto& message : broker().drain()) {
            const auto* image = parse_message(message.body);
            ASSERT_NE(image, nullptr);
            arrived.insert(image->uuid()->str());
        }
        std::set<std::string> waiting;
        for (const auto& row : left) {
            EXPECT_EQ(row.status, db::ImageDataStatus::Ready);
            waiting.insert(boost::uuids::to_string(row.uuid));
        }
        EXPECT_GT(waiting.size(), 0u);
        if (frozen) {
            EXPECT_EQ(published(), first);  // an upload counts once confirmed, not once sent
        }
        for (const auto& [uuid, file] : files) {
            if (waiting.contains(uuid)) {
                EXPECT_TRUE(std::filesystem::exists(file)) << uuid;
            } else {
                EXPECT_TRUE(arrived.contains(uuid)) << uuid << " finished without its confirm";
                EXPECT_FALSE(std::filesystem::exists(file)) << uuid;
            }
        }
        auto log = sink_->text().substr(before);
        if (frozen) {
            EXPECT_THAT(log, HasSubstr("error Failed to gracefully close AMQP channel: "));
        } else {
            EXPECT_THAT(log, HasSubstr("info AMQP channel closed successfully"));
            EXPECT_THAT(log, HasSubstr("info AMQP connection closed successfully"));
        }
        db::image_data_delete_all(*db_).value();
    }
}

// An image the broker refuses stays waiting and is offered again after the publisher's back-off;
// its upload is logged and the device's exchange time written only once the broker confirms it.
TEST_F(BrokerUploadTest, RefusedImageIsRetriedWithBackOffAndCountsOnlyOnceConfirmed) {
    make(broker().ca_file());
    broker().drain();
    registry_->set_registered({{"A", "1"}});
    config_->config_set_delete_data_after_upload(false);
    add_image("A", "1", 64);
    const auto id = rows()[0].id;
    broker().add_refusing_queue();
    auto service = upload_service_new(config_, db_, registry_, log_);
    ASSERT_TRUE(runtime_.block_on(service->restart(broker().url())));

    const auto refused = "warning Failed to upload image " + std::to_string(id) + ": the broker refused it. Retrying in ";
    ASSERT_TRUE(eventually([&] { return sink_->text().find(refused + "5s...") != std::string::npos; }, 30s))
        << sink_->text();
    auto log = sink_->text();
    EXPECT_LT(log.find(refused + "3s...\n"), log.find(refused + "5s...\n"));
    EXPECT_EQ(count_of(log, refused), 2u);
    EXPECT_THAT(log, Not(HasSubstr("Uploaded message")));
    EXPECT_EQ(ready_count(), 1u);
    auto devices = db::upload_device_get_all(*db_).value();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_FALSE(devices[0].last_data_exchanged_with_tesselo.has_value());

    broker().remove_refusing_queue();
    ASSERT_TRUE(eventually([&] { return ready_count() == 0; }, 30s));
    runtime_.block_on(service->stop());
    log = sink_->text();
    EXPECT_EQ(count_of(log, "debug Uploaded message ("), 1u);
    EXPECT_EQ(count_of(log, refused), 2u);
    EXPECT_TRUE(db::upload_device_get_all(*db_).value()[0].last_data_exchanged_with_tesselo.has_value());
    EXPECT_FALSE(broker().drain().empty());
}

TEST_F(BrokerUploadTest, BrokerRestartDuringAnUploadLosesNothing) {
    make(broker().ca_file());
    broker().drain();
    registry_->set_registered({{"A", "1"}});
    config_->config_set_delete_data_after_upload(true);
    std::set<std::string> uuids;
    for (int i = 0; i < 1000; ++i) add_image("A", "1", 2000);
    for (const auto& row : rows()) uuids.insert(boost::uuids::to_string(row.uuid));
    auto service = upload_service_new(config_, db_, registry_, log_);
    ASSERT_TRUE(runtime_.block_on(service->restart(broker().url())));
    ASSERT_TRUE(eventually([&] { return rows().size() < 900; }));

    broker().stop();
    ASSERT_TRUE(eventually([&] { return sink_->text().find("Failed to upload message") != std::string::npos; }));
    auto left_while_down = rows().size();
    ASSERT_TRUE(eventually([&] { return sink_->text().find("Retrying in 5s...") != std::string::npos; }));
    EXPECT_EQ(rows().size(), left_while_down);  // nothing is finished without its confirm
    broker().start();
    ASSERT_TRUE(eventually([&] { return rows().empty(); }, 120s));
    runtime_.block_on(service->stop());

    std::set<std::string> arrived;
    for (const auto& message : broker().drain()) {
        const auto* image = parse_message(message.body);
        ASSERT_NE(image, nullptr);
        arrived.insert(image->uuid()->str());
    }
    EXPECT_EQ(arrived, uuids);  // each image at least once
    auto log = sink_->text();
    EXPECT_THAT(log, HasSubstr("error Failed to upload message: "));
    EXPECT_THAT(log, HasSubstr("warning Failed to open AMQP connection: AMQP network error: "));
    EXPECT_THAT(log, HasSubstr("Retrying in 3s..."));
}

}  // namespace
}  // namespace kestrino::service::tesselo::upload
