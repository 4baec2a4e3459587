#include "service/gateway/model_download.hpp"

#include "core/app_paths.hpp"
#include "core/cli_args.hpp"
#include "service/config/config_service.hpp"
#include "service/db/database.hpp"
#include "service/db/upload_device.hpp"
#include "service/device/device_registry.hpp"
#include "service/gateway/device_messages.hpp"
#include "service/gateway/gateway_peers.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/cloud_standin.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "support/app_paths_under.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "testbed/loopback.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/ip/tcp.hpp>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrino::service::gateway {
namespace {

using namespace std::chrono_literals;
using test::gateway::Bytes;
using test::gateway::kGuard;
using test::gateway::LogLines;
using test::gateway::Peer;
using kestrino::test::eventually;
using Json = nlohmann::json;

constexpr const char* kEmail = "user@example.com";
constexpr const char* kPassword = "secret-pass";
const std::string kDataset = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
// Separates two refusals: this dataset is known to the cloud but has no model, while the next one
// is not known at all.
const std::string kEmptyDataset = "6f9619ff-8b86-d011-b42d-00c04fc964fe";  // exists, holds no model
const std::string kUnknownDataset = "6f9619ff-8b86-d011-b42d-00c04fc964fd";
const std::string kLatest = "0a1b2c3d-0000-4000-8000-000000000001";
const std::string kPrimary = "0a1b2c3d-0000-4000-8000-000000000002";
const std::string kNode = "node-7";

// Created on first use and then shared, so whatever one test leaves in it reaches the next unless
// SetUp resets it.
test::CloudStandin& standin() {
    static test::CloudStandin instance;  // once per test program
    return instance;
}

// Gives 64 lowercase hex digits, so comparing models of up to a million bytes prints two short
// strings on failure.
std::string sha256_hex(const void* data, std::size_t size) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(static_cast<const unsigned char*>(data), size, digest);
    std::string out;
    for (unsigned char b : digest) out += fmt::format("{:02x}", b);
    return out;
}

std::string base64(const std::string& data) {
    // Every started group of 3 bytes becomes 4 characters: 1,000,000 bytes give 333,334 groups and
    // 1,333,336 characters. EVP_EncodeBlock also writes a NUL after them, which falls on the
    // string's own terminator, so no extra room is needed.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                    static_cast<int>(data.size()));
    return out;
}

// Produces the same bytes for the same size and seed, so a table row can recompute what SetUp
// stored in the cloud. Values run from 0 to 250 and the pattern repeats after 251 bytes; with seed
// 1 it starts 1, 139. Another seed shifts the pattern, which keeps the two models distinct.
std::string model_file(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + seed) % 251);
    return bytes;
}

// What a device reads of one hub message; `status` is empty for a data message.
struct Reply {
    std::string node;
    std::optional<int> status;
    std::string name;
    std::string blob_sha256;
};

// Tries the status variant first, since its accessor returns null for any other tag, and then the
// data variant. Bytes that do not verify, or a third kind of message, throw and fail the test
// instead of yielding a half-filled reply.
Reply read_reply(const Bytes& bytes) {
    flatbuffers::Verifier verifier{bytes.data(), bytes.size()};
    if (!verifier.VerifyBuffer<fbs::HubEnvelope>(nullptr)) throw std::runtime_error{"invalid hub message"};
    const auto* hub = flatbuffers::GetRoot<fbs::HubEnvelope>(bytes.data());
    if (const auto* status = hub->message_as_ModelDownloadStatus())
        return {status->node_uuid()->str(), status->status(), "", ""};
    const auto* data = hub->message_as_ModelDownloadData();
    if (data == nullptr) throw std::runtime_error{"unexpected hub message"};
    return {data->node_uuid()->str(), std::nullopt, data->name()->str(),
            sha256_hex(data->blob()->data(), data->blob()->size())};
}

// A port on loopback that nothing listens on.
std::uint16_t closed_port() {
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port; the number stays usable as a dead address once the
    // acceptor is closed.
    boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}};
    return acceptor.local_endpoint().port();  // closed again when the acceptor goes
}

std::string endpoint(const std::string& address, int port) { return "tcp://" + address + ":" + std::to_string(port); }

// How the hub's cloud connection stands when a download starts.
struct Cloud {
    bool enabled = true;
    // Logging in needs a cloud that answers, so a case that sets reachable to false has to set
    // this to false too.
    bool logged_in = true;
    bool reachable = true;  // false: the cloud address names a port that nothing listens on
};

// Used both to place faults and to count requests, so it has to match the path the hub asks for.
std::string data_path(const std::string& model) { return "/models/" + model + "/data"; }

// A real gateway with model downloads, a real cloud client against the stand-in, a real database,
// and the device as a ZeroMQ peer on its 5558 endpoint.
class ModelDownloadTest : public testing::Test {
protected:
    void SetUp() override {
        standin().reset();
        // The latest and primary models belong to kDataset and differ in id, name, size and
        // contents, so a mix-up of variants shows in each of them. kEmptyDataset is listed without
        // a model, and kUnknownDataset appears nowhere.
        standin().set_state(
            {{"datasets", {{kDataset, "parts"}, {kEmptyDataset, "empty"}}},
             {"models",
              {{"latest", {{kDataset, {{"id", kLatest}, {"name", "newest parts"}}}}},
               {"primary", {{kDataset, {{"id", kPrimary}, {"name", "primary parts"}}}}}}},
             {"model_data", {{kLatest, base64(model_file(1'000'000, 1))}, {kPrimary, base64(model_file(70'000, 2))}}}});
    }

    void TearDown() override {
        // Empty when start() was not called or gave up before spawning the service. Otherwise the
        // token is cancelled before the join, which would wait for a service still running, and
        // the runtime is shut down last because the join needs it.
        if (task_) {
            stop_.cancel();
            runtime_.block_on(task_->join());
        }
        runtime_.shutdown();
    }

    // The order matters: the logger goes into the configuration, the configuration into the
    // registry and database, and these into the cloud client. The device has to be registered
    // before the service is created, since the GatewayStore takes its entries from the connected
    // devices at that moment.
    void start(Cloud options) {
        core::CliArgs args;
        args.tesselo_url =
            "https://kestrino.localhost:" + std::to_string(options.reachable ? standin().port() : closed_port());
        args.tesselo_cert_path = standin().ca_file();
        auto paths = test::app_paths_under(dir_.path());
        ASSERT_TRUE(core::app_paths_create_dirs(paths));
        log_ = std::make_shared<spdlog::logger>("kestrino::service::gateway", lines_);
        // Lets messages of any level through to the collected lines that the tests search.
        log_->set_level(spdlog::level::trace);
        config_ = config::config_service_new(args, std::move(paths), log_);
        if (options.enabled) config_->config_enable_tesselo();
        registry_ = std::make_shared<device::DeviceRegistry>(config_);
        config_->config_add_connected_device(add_device());
        spdlog::logger db_log{"db"};
        db_ = db::db_new(config_, db_log).value();
        auto cloud = tesselo::tesselo_service_new(config_, db_, registry_, runtime_.blocking(), log_).value();
        // Independent of the enabled flag: the cloud_disabled cases log in as well, so their
        // outcome does not come from missing credentials.
        if (options.logged_in) {
            ASSERT_TRUE(runtime_.block_on(tesselo::api::tesselo_api_login(*cloud, {kEmail, kPassword})));
        }

        service_ = std::make_shared<GatewayService>(
            config_, db_, registry_, util::make_broadcast<storage::ImageMessage>(1).first, cloud,
            GatewayStore{gateway_entries_from_keys(config_->config_connected_devices())}, GatewayOptions{},
            runtime_.executor(), runtime_.blocking(), log_);
        task_ = util::spawn(runtime_.executor(), service_->run(stop_));
        // Holds the test back until the gateway has set up the device's endpoint, so the first
        // request is not sent before the gateway is ready for it.
        ASSERT_TRUE(lines_->wait_for("info Added ZMQ endpoint " + endpoint(address_, 5558)));
    }
    void start() { start(Cloud{}); }

    // Adds the device to the registry and returns it for the configuration. Article number "1100"
    // and serial "S-1" are repeated in the requests and in exchange_recorded(), and have to agree
    // for the database row to be found.
    device::Device add_device() {
        device::Device d;
        d.id = device::device_id_from_key("1100", "S-1");
        d.article_number = "1100";
        d.serial_number = "S-1";
        d.ip = boost::asio::ip::make_address_v4(address_);
        registry_->upsert(d);
        return d;
    }

    // The replies the device receives until one ends the download (data or a failure status).
    std::vector<Reply> replies_until_end() {
        std::vector<Reply> out;
        do {
            // Status 0 means started and keeps the loop going. A data message has no status and
            // counts as 1, so it ends the loop like a failure does: a good download yields two
            // replies, a refused one a single reply.
            out.push_back(read_reply(peer_.receive()));
        } while (out.back().status.value_or(1) == 0);
        return out;
    }

    // The device's last exchange with the cloud, as the database holds it.
    bool exchange_recorded() {
        const auto row = db::upload_device_get(*db_, "1100", "S-1").value();
        // True when the device has a row and its timestamp is set; a missing row counts as nothing
        // recorded.
        return row && row->last_data_exchanged_with_tesselo.has_value();
    }

    const std::string address_ = testbed::loopback_address(0);
    // Declared before the service, database and peer, so it is destroyed after them.
    util::Runtime runtime_{2, 6};
    test::TempDir dir_;
    zmq::context_t peers_;
    // Must follow both peers_ and address_, which it is built from. It is also destroyed before
    // the context, whose termination waits for open sockets.
    Peer peer_{peers_, endpoint(address_, 5558)};
    std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
    std::shared_ptr<spdlog::logger> log_;
    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<device::DeviceRegistry> registry_;
    std::shared_ptr<db::Database> db_;
    std::shared_ptr<GatewayService> service_;
    util::CancellationToken stop_;
    // Holds a value once the service has been spawned, which is how TearDown knows whether there
    // is something to stop.
    std::optional<util::JoinHandle<void>> task_;

};


struct Success {
    const char* name;
    Cloud cloud;
    std::uint8_t variant;
    // The metadata path the hub should ask for, which depends on the variant: 0 leads to latest, 1
    // to primary.
    std::string path;
    std::string model_id;
    std::string model_name;
    // The expected contents, recomputed with the size and seed used in SetUp; the two places have
    // to be changed together.
    std::string file;
};

// Built from the string constants above, which have to stay above it: objects at namespace scope
// in one file are initialised in the order they are defined.
const Success kSuccesses[] = {
    {"latest", {}, 0, "/models/latest", kLatest, "newest parts", model_file(1'000'000, 1)},
    {"primary", {}, 1, "/models/primary", kPrimary, "primary parts", model_file(70'000, 2)},
    // Switched off, the hub still asks the cloud on a device's behalf.
    {"cloud_disabled", {.enabled = false}, 1, "/models/primary", kPrimary, "primary parts", model_file(70'000, 2)},
};

void PrintTo(const Success& c, std::ostream* os) { *os << c.name; }

// Adds the parameter to the shared fixture through an interface, so the same fixture still serves
// the tests that take no parameter.
class ModelDownloadSuccess : public ModelDownloadTest, public testing::WithParamInterface<Success> {};

TEST_P(ModelDownloadSuccess, StartedThenTheWholeModelAndTheExchangeIsRecorded) {
    const auto& c = GetParam();
    start(c.cloud);
    peer_.send(test::gateway::download_start(kNode, kDataset, c.variant, "1100", "S-1"));
    const auto replies = replies_until_end();

    // Stops here on any other count, because the checks below index both replies.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].node, kNode);
    EXPECT_EQ(replies[0].status, 0);
    EXPECT_EQ(replies[1].node, kNode);
    EXPECT_EQ(replies[1].status, std::nullopt);
    EXPECT_EQ(replies[1].name, c.model_name);
    EXPECT_EQ(replies[1].blob_sha256, sha256_hex(c.file.data(), c.file.size()));
    const auto asked = standin().requests_to(c.path);
    // One request for the metadata and one for the file: a repeated question to the cloud would
    // fail the test even if the model arrived.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["query"], "datasetId=" + kDataset);
    EXPECT_EQ(standin().requests_to(data_path(c.model_id)).size(), 1u);
    EXPECT_TRUE(exchange_recorded());  // before the model went out
    const auto metadata = lines_->index_of("info Model '" + c.model_id + "' metadata was downloaded successfully");
    const auto file = lines_->index_of("info Model '" + c.model_id + "' was downloaded successfully");
    // The metadata line has to come before the file line, and the file line has to lie within the
    // lines collected.
    EXPECT_LT(metadata, file);
    EXPECT_LT(file, std::ssize(lines_->lines()));
}

INSTANTIATE_TEST_SUITE_P(Variants, ModelDownloadSuccess, testing::ValuesIn(kSuccesses),
                         [](const auto& info) { return std::string{info.param.name}; });

// Takes the fault by value and narrows it to GET requests for one path, leaving the rest of the
// cloud working.
Json fault_on(const std::string& path, Json fault) {
    fault["method"] = "GET";
    fault["path"] = path;
    return fault;
}

struct Failure {
    const char* name;
    Cloud cloud;
    std::string dataset;
    Json faults;
    // A leading 0 shows that the failure came after the metadata was found. Failures in the
    // metadata step send their status alone.
    std::vector<int> statuses;  // as the device receives them
    std::string log_line;
};

const std::string kMetadataFailed = "error Failed to get model metadata: ";
const std::string kFileFailed = "error Failed to download model: ";

// Statuses 5 and 4 share one log line and differ in whether the dataset exists. Status 1 covers
// server errors, also when the dataset check itself fails, and 3 stands for a cloud that is
// unreachable, switched off or lacks a login. The length 2147483648 is 2^31, the size that
// build_model_download_data refuses as well.
const Failure kFailures[] = {
    {"dataset_without_model", {}, kEmptyDataset, Json::array(), {5}, kMetadataFailed + "Entity not found"},
    {"unknown_dataset", {}, kUnknownDataset, Json::array(), {4}, kMetadataFailed + "Entity not found"},
    {"dataset_check_fails", {}, kUnknownDataset,
     Json::array({fault_on("/datasets/" + kUnknownDataset, {{"status", 500}})}), {1},
     kMetadataFailed + "Entity not found"},
    {"metadata_server_error", {}, kDataset, Json::array({fault_on("/models/latest", {{"status", 500}})}), {1},
     kMetadataFailed + "Tesselo returned an unknown error"},
    {"not_logged_in", {.logged_in = false}, kDataset, Json::array(), {3},
     kMetadataFailed + "Tesselo credentials are missing or invalid"},
    {"cloud_unreachable", {.logged_in = false, .reachable = false}, kDataset, Json::array(), {3},
     kMetadataFailed + "Tesselo is unreachable"},
    // Switched off, even a dataset that does not exist is told as the cloud being unavailable.
    {"cloud_disabled", {.enabled = false}, kUnknownDataset, Json::array(), {3}, kMetadataFailed + "Entity not found"},
    {"file_server_error", {}, kDataset, Json::array({fault_on(data_path(kLatest), {{"status", 500}})}), {0, 1},
     kFileFailed + "Tesselo returned an unknown error"},
    // Twice: a kept-alive connection that closes without an answer is tried once more afresh.
    {"file_connection_closed", {}, kDataset,
     Json::array({fault_on(data_path(kLatest), {{"close", true}}), fault_on(data_path(kLatest), {{"close", true}})}),
     {0, 3}, kFileFailed + "Tesselo is unreachable"},
    // No message could carry it: refused as soon as its length is announced, not after 2 GiB.
    {"file_of_2_gib", {}, kDataset,
     Json::array({fault_on(data_path(kLatest), {{"status", 200},
                                                {"body", "abc"},
                                                {"headers", Json::array({Json::array({"Content-Length",
                                                                                      "2147483648"})})}})}),
     {0, 1}, kFileFailed + "Tesselo returned an unknown error"},
};

void PrintTo(const Failure& c, std::ostream* os) { *os << c.name; }

class ModelDownloadFailure : public ModelDownloadTest, public testing::WithParamInterface<Failure> {};

TEST_P(ModelDownloadFailure, EndsWithItsStatusAndLogLine) {
    const auto& c = GetParam();
    start(c.cloud);
    // Added after start(), so the login is already done when they take effect. Rows with an empty
    // array add none.
    standin().add_faults(c.faults);
    peer_.send(test::gateway::download_start(kNode, c.dataset));
    std::vector<int> statuses;
    // A data message becomes -1, which no row expects, so a download that succeeds by mistake
    // fails the comparison.
    for (const auto& reply : replies_until_end()) statuses.push_back(reply.status.value_or(-1));

    EXPECT_EQ(statuses, c.statuses);
    // Waits for the line instead of looking once, since the reply may reach the device before the
    // line is collected.
    EXPECT_TRUE(lines_->wait_for(c.log_line));
    EXPECT_FALSE(exchange_recorded());
}

INSTANTIATE_TEST_SUITE_P(Downloads, ModelDownloadFailure, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string{info.param.name}; });

// Checks the cancellation of a transfer that is under way, as opposed to one that has not yet
// reached the file.
TEST_F(ModelDownloadTest, CancelWhileTheFileArrivesEndsTheDownload) {
    start();
    standin().add_faults(Json::array({fault_on(data_path(kLatest), {{"body_delay_ms", 60'000}})}));
    peer_.send(test::gateway::download_start(kNode, kDataset));
    EXPECT_EQ(read_reply(peer_.receive()).status, 0);
    ASSERT_TRUE(eventually([] { return !standin().requests_to(data_path(kLatest)).empty(); }, kGuard));

    peer_.send(test::gateway::download_cancel(kNode));
    // Without the cancellation the file would take a minute, beyond the request's own limit.
    const auto last = read_reply(peer_.receive());
    EXPECT_EQ(last.node, kNode);
    // Status 2 reports the cancellation, distinct from 1 for a server error and 3 for an
    // unavailable cloud.
    EXPECT_EQ(last.status, 2);
    EXPECT_TRUE(lines_->wait_for(kFileFailed + "Tesselo request was cancelled"));
    EXPECT_FALSE(exchange_recorded());
}

// Two downloads for one node overlap, and the first finishes while the second is still waiting. If
// the end of the first removed the node's entry regardless of whose it was, the later cancel would
// find nothing to stop.
TEST_F(ModelDownloadTest, DownloadThatEndsLeavesANewerOneForTheSameNodeCancellable) {
    start();
    const auto path = data_path(kLatest);
    // The test relies on the faults being used in order, one per request: the first download's
    // file is held for 2 seconds, the second's for 60.
    standin().add_faults(Json::array({fault_on(path, {{"body_delay_ms", 2'000}}),
                                      fault_on(path, {{"body_delay_ms", 60'000}})}));
    peer_.send(test::gateway::download_start(kNode, kDataset));
    // The first file request has to arrive before the second download is sent, otherwise the
    // second could take the short delay.
    ASSERT_TRUE(eventually([&] { return standin().requests_to(path).size() == 1; }, kGuard));
    peer_.send(test::gateway::download_start(kNode, kDataset));
    ASSERT_TRUE(eventually([&] { return standin().requests_to(path).size() == 2; }, kGuard));

    // Both started, and the first ended with its model while the second waits for its file.
    std::vector<Reply> replies;
    // Reads two start messages and one model. They are counted and not compared by position, so
    // the test does not depend on how the two downloads interleave.
    for (int i = 0; i < 3; ++i) replies.push_back(read_reply(peer_.receive()));
    EXPECT_EQ(std::ranges::count(replies, std::optional<int>{0}, &Reply::status), 2);
    // An empty status marks the data message, so exactly one model has arrived and the second
    // download is still open.
    EXPECT_EQ(std::ranges::count(replies, std::optional<int>{}, &Reply::status), 1);

    peer_.send(test::gateway::download_cancel(kNode));
    const auto last = read_reply(peer_.receive());
    // The sole download left is the second one, so a cancelled status here shows that the cancel
    // reached it.
    EXPECT_EQ(last.status, 2);
    EXPECT_TRUE(lines_->wait_for(kFileFailed + "Tesselo request was cancelled"));
}

}  // namespace
}  // namespace kestrino::service::gateway
