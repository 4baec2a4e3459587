/*
 * Runs a real GatewayService against ZeroMQ peers bound on loopback addresses and judges it by
 * what reaches the save queue, the peers and the log. The fixture's make_service() wires the
 * service to an in-memory config and a device registry, start() spawns its receive loop on a
 * thread pool, and stop() cancels the token and joins the pools. Peers bind where the hub
 * connects, so a device has to be in the registry and a peer bound before messages can flow. The
 * loop runs on other threads, so tests wait on log lines, the queue or an atomic, and compare
 * complete logs only after stop().
 */
#include "service/gateway/gateway_service.hpp"

#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/device/device_store.hpp"
#include "service/gateway/device_messages.hpp"
#include "service/gateway/gateway_peers.hpp"
#include "support/bed_unavailable.hpp"
#include "testbed/loopback.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kestrino::service::gateway {
namespace {

using namespace std::chrono_literals;
using test::gateway::Bytes;
using test::gateway::kGuard;
using test::gateway::LogLines;
using test::gateway::Peer;

// Queues a status reply for every started download, from a thread of its own as a download
// task would, and remembers what it was given.
class ReplyingStarter : public ModelDownloadStarter {
public:
    // With the defaults, a started download gets one status reply whose node name is unpadded;
    // reply_size adds that many dots to the name to make replies heavy.
    explicit ReplyingStarter(std::size_t replies = 1, std::size_t reply_size = 0)
        : replies_{replies}, reply_size_{reply_size} {}
    // The reply threads read replies_ and reply_size_ through this, so they must end before the
    // members go. Destroying a std::thread that is still joinable would also terminate the
    // process.
    ~ReplyingStarter() override {
        for (auto& t : threads_) t.join();
    }

    void start(ModelDownloadStart start) override {
        std::lock_guard lock{mutex_};
        // The lambda takes its own copies of the outbox, node and routing id here, because start
        // is moved into starts_ further down while the thread may already be running.
        threads_.emplace_back([outbox = start.outbox, node = start.request.node_uuid, id = start.routing_id, this] {
            flatbuffers::FlatBufferBuilder builder;
            const auto bytes =
                device_message::build_model_download_status(builder, node + std::string(reply_size_, '.'), 0).value();
            // Each push gets a fresh vector and the same routing id, so the replies all go back to
            // the peer that asked.
            for (std::size_t i = 0; i < replies_; ++i)
                outbox->push(OutgoingMessage{id, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
        });
        starts_.push_back(std::move(start));
        // Raised after the record is stored, so a test that polls count_ without the lock and sees
        // 1 will find that start in starts().
        ++count_;
    }
    std::vector<ModelDownloadStart> starts() {
        std::lock_guard lock{mutex_};
        return starts_;
    }
    std::atomic<std::size_t> count_{0};

private:
    std::size_t replies_;
    std::size_t reply_size_;
    // Guards starts_ and threads_, which start() fills from the gateway's side while a test may be
    // copying the list through starts().
    std::mutex mutex_;
    std::vector<ModelDownloadStart> starts_;
    std::vector<std::thread> threads_;
};

// Verifies the bytes before reading them, so a broken reply shows up as a failed comparison with
// "<invalid>" and not as a read out of bounds. The nullptr means that no file identifier is asked
// for.
std::string node_of_status(const Bytes& bytes) {
    flatbuffers::Verifier verifier{bytes.data(), bytes.size()};
    if (!verifier.VerifyBuffer<fbs::HubEnvelope>(nullptr)) return "<invalid>";
    const auto* hub = flatbuffers::GetRoot<fbs::HubEnvelope>(bytes.data());
    return hub->message_as_ModelDownloadStatus()->node_uuid()->str();
}

std::string endpoint(const std::string& address, int port) { return "tcp://" + address + ":" + std::to_string(port); }

// A well-formed UUID, so requests that carry it get past the dataset parser and on to the starter.
constexpr const char* kDataset = "0b5d8f7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5";

class GatewayServiceTest : public testing::Test {
protected:
    // Runs after a failed ASSERT too, so the loop has ended and the pools are joined before the
    // service is released. Tests that called stop() themselves make this the second call, which
    // stop() allows.
    void TearDown() override {
        stop();
        service_.reset();
    }

    // Builds everything but does not run it, so a test can still add devices, bind peers or fill
    // the download table before start(). The remembered keys go into the config, and the gateway's
    // store is made from what the config then reports. The config's write callback reports success
    // without touching a file.
    void make_service(device::DeviceKeySet remembered = {}, GatewayOptions options = {}, core::CliArgs cli = {}) {
        auto app_config = config::app_config_default();
        app_config.gateway.devices = remembered;
        config_ = std::make_shared<config::ConfigService>(
            std::move(cli), core::AppPaths{}, std::move(app_config),
            std::make_shared<spdlog::logger>("settings", std::make_shared<spdlog::sinks::null_sink_mt>()),
            [](const std::filesystem::path&, std::string_view) -> util::Result<void> { return {}; });
        registry_ = std::make_shared<device::DeviceRegistry>(config_);
        auto log = std::make_shared<spdlog::logger>("kestrino::service::gateway", lines_);
        // Trace lets lines of every level through to lines_, so tests that compare a complete log
        // can notice unexpected lines as well.
        log->set_level(spdlog::level::trace);
        // A thread pool starts its threads at once, and a Linux thread inherits the network
        // namespace of the thread that creates it. Making the pools here puts the service's
        // threads in the namespace the test is in by now.
        io_.emplace(1);
        blocking_.emplace(2);
        service_ = std::make_shared<GatewayService>(
            config_, nullptr, registry_, save_sender_, nullptr,
            GatewayStore{gateway_entries_from_keys(config_->config_connected_devices())}, std::move(options),
            io_->get_executor(), *blocking_, log);
    }

    void start() { run_ = asio::co_spawn(*io_, service_->run(stop_), asio::use_future); }

    // Cancels the token and waits for the task; false when it did not end.
    bool stop() {
        // Can be called again, or without a start(): run_ is then ready or not valid, and
        // wait_for, unlike get, leaves the future usable. Joining the pools after the wait means
        // that no task of theirs still writes to the log or to a test's locals once this returns.
        stop_.cancel();
        const bool ended = !run_.valid() || run_.wait_for(kGuard) == std::future_status::ready;
        if (blocking_) blocking_->join();
        if (io_) io_->join();
        return ended;
    }

    device::Device add_device(const std::string& address, std::string article = "A1", std::string serial = "7") {
        device::Device d;
        // The id is derived before the two strings are moved away below. The same article and
        // serial give the same id, so a second call with another address moves the known device
        // and does not add a new one. The defaults match the {"A1", "7"} key the tests remember.
        d.id = device::device_id_from_key(article, serial);
        d.article_number = std::move(article);
        d.serial_number = std::move(serial);
        d.ip = boost::asio::ip::make_address_v4(address);
        registry_->upsert(d);
        return d;
    }

    bool wait_connected(const std::string& address) {
        // The hub connects to two ports per device, and both lines must appear. A ZeroMQ connect
        // finishes in the background, so a line does not prove that the link is up; a peer's first
        // send waits for that by itself.
        return lines_->wait_for("info Added ZMQ endpoint " + endpoint(address, 5558)) &&
               lines_->wait_for("info Added ZMQ endpoint " + endpoint(address, 5559));
    }

    // The next image message from the save queue, within the guard.
    Bytes next_saved() {
        const auto deadline = std::chrono::steady_clock::now() + kGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto got = save_receiver_.try_recv()) {
                // Alternative 0 is a received message. Any other one means that the queue lost
                // messages or was closed, and throwing at once gives a clearer failure than
                // running into the guard.
                if (got->index() != 0) throw std::runtime_error{"save queue lagged or closed"};
                const auto bytes = std::get<0>(*got).bytes();
                return Bytes(bytes.begin(), bytes.end());
            }
            std::this_thread::sleep_for(2ms);
        }
        throw std::runtime_error{"nothing reached the save queue"};
    }

    std::shared_ptr<LogLines> lines_ = std::make_shared<LogLines>();
    std::pair<util::BroadcastSender<storage::ImageMessage>, util::BroadcastReceiver<storage::ImageMessage>> queue_ =
        util::make_broadcast<storage::ImageMessage>(storage::kSaveQueueCapacity);
    // These references name the two halves of queue_, so queue_ has to be declared, and thereby
    // initialised, before them.
    util::BroadcastSender<storage::ImageMessage>& save_sender_ = queue_.first;
    util::BroadcastReceiver<storage::ImageMessage>& save_receiver_ = queue_.second;
    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<device::DeviceRegistry> registry_;
    std::shared_ptr<GatewayService> service_;
    util::CancellationToken stop_;
    // Made when the service starts, so that a test can first move into a namespace of its own.
    std::optional<asio::thread_pool> io_;
    std::optional<asio::thread_pool> blocking_;
    std::future<void> run_;
    // libzmq starts its I/O threads with the first socket, not with the context, so peers made
    // after a move into a private namespace work there. Ending the context waits until its sockets
    // are closed; the peers are locals of the test bodies and are gone by then.
    zmq::context_t peers_;
};

TEST_F(GatewayServiceTest, RememberedDeviceIsConnectedAndItsMessagesDispatched) {
    const auto address = testbed::loopback_address(0);
    make_service({device::OwnedDeviceKey{"A1", "7"}});
    add_device(address);
    Peer peer{peers_, endpoint(address, 5558)};
    start();
    ASSERT_TRUE(wait_connected(address));

    const auto first = test::gateway::image_message({1, 1, 1}, {"first"});
    const auto second = test::gateway::image_message({2, 2}, {"second"});
    // One MiB of payload, to show that a large image arrives whole.
    const auto third = test::gateway::image_message(Bytes(1 << 20, 3));
    peer.send(first);
    peer.send(test::gateway::status_message());
    peer.send(test::gateway::written_none_with_value());  // passes, and nothing is done with it
    // The tag is the single byte 0xff, which is not UTF-8. The message is refused with a logged
    // error and the loop carries on with the next one.
    peer.send(test::gateway::image_message({9}, {"\xff"}));
    // Three frames at the hub: the third is taken for the routing id of a message of its own.
    peer.send(std::vector<Bytes>{second, Bytes{0x42}});
    // Sent after the odd frame to show that the hub is back in step. It read the message before as
    // a routing id with its payload, then 0x42 as a second routing id with nothing behind it.
    peer.send(third);

    // The queue must hold exactly these three in sending order: the status, the NONE envelope and
    // the refused image put nothing between them.
    EXPECT_EQ(next_saved(), first);
    EXPECT_EQ(next_saved(), second);
    EXPECT_EQ(next_saved(), third);
    ASSERT_TRUE(stop());

    const auto lines = lines_->lines();
    const std::vector<std::string> errors = [&] {
        std::vector<std::string> out;
        std::ranges::copy_if(lines, std::back_inserter(out), [](const auto& l) { return l.starts_with("error"); });
        return out;
    }();
    // The complete list in order: the first error comes from the 0xff tag, the second from the
    // stray 0x42 frame. The status and the NONE envelope must not log an error.
    EXPECT_EQ(errors, (std::vector<std::string>{
                          "error Failed to decode device message: string is not valid UTF-8 at "
                          "GatewayEnvelope.message(Message::ProcessingInstanceImageData).data(ImageData::ImageDataV1)"
                          ".tags[0]",
                          "error Message is missing its payload",
                      }));
    EXPECT_EQ(lines.front(), "info Receiver service started");
    EXPECT_EQ(lines.back(), "info Receiver service stopped");
}

TEST_F(GatewayServiceTest, ImageWithoutSaveReceiverIsDroppedWithAnError) {
    const auto address = testbed::loopback_address(0);
    make_service({device::OwnedDeviceKey{"A1", "7"}});
    add_device(address);
    { [[maybe_unused]] auto gone = std::move(save_receiver_); }
    // No wait for the connection is needed here: a DEALER without a connected peer blocks in send,
    // up to the guard, until the hub has connected.
    Peer peer{peers_, endpoint(address, 5559)};
    start();
    peer.send(test::gateway::image_message({1}));
    EXPECT_TRUE(lines_->wait_for("error Failed to queue image data for saving"));
}

TEST_F(GatewayServiceTest, ConnectMoveAndDisconnectReachTheSocket) {
    const auto old_address = testbed::loopback_address(0);
    const auto new_address = testbed::loopback_address(1);
    std::vector<device::OwnedDeviceKey> deleted;
    make_service({}, GatewayOptions{.device_data_deleter = [&](device::OwnedDeviceKey key) {
                     deleted.push_back(std::move(key));
                 }});
    const auto device = add_device(old_address);
    Peer old_peer{peers_, endpoint(old_address, 5558)};
    Peer new_peer{peers_, endpoint(new_address, 5559)};
    start();

    service_->connect_device(device);
    // Checked without waiting, so connect_device has to have stored the key in the config by the
    // time it returns.
    EXPECT_EQ(config_->config_connected_devices().size(), 1U);
    ASSERT_TRUE(wait_connected(old_address));
    const auto before = test::gateway::image_message({1});
    old_peer.send(before);
    EXPECT_EQ(next_saved(), before);

    // The same article and serial at another address: the registry update alone has to make the
    // hub move its connections.
    add_device(new_address);
    ASSERT_TRUE(wait_connected(new_address));
    const auto removed = "info Removed ZMQ endpoint " + endpoint(old_address, 5558);
    ASSERT_TRUE(lines_->wait_for(removed));
    // The old endpoint has to be dropped before the new one is added. Both lines are known to be
    // in the log here, so the two indexes are real positions.
    EXPECT_LT(lines_->index_of(removed), lines_->index_of("info Added ZMQ endpoint " + endpoint(new_address, 5558)));
    const auto after = test::gateway::image_message({2});
    new_peer.send(after);
    EXPECT_EQ(next_saved(), after);

    // The copy made at the start still carries the old address, so it is brought up to date before
    // the disconnect.
    auto moved = device;
    moved.ip = boost::asio::ip::make_address_v4(new_address);
    service_->disconnect_device(moved, true);
    EXPECT_TRUE(lines_->wait_for("info Removed ZMQ endpoint " + endpoint(new_address, 5558)));
    EXPECT_TRUE(lines_->wait_for("info Removed ZMQ endpoint " + endpoint(new_address, 5559)));
    EXPECT_TRUE(config_->config_connected_devices().empty());
    ASSERT_TRUE(stop());
    // The deleter may run on one of the service's threads, so the list is read only after stop()
    // has joined them. Exactly one call, with the device's key, is expected.
    EXPECT_EQ(deleted, (std::vector<device::OwnedDeviceKey>{{"A1", "7"}}));
}

TEST_F(GatewayServiceTest, DownloadRequestsReachTheStarterAndRepliesGoToTheAskingPeer) {
    const auto address = testbed::loopback_address(0);
    auto starter = std::make_shared<ReplyingStarter>();
    make_service({device::OwnedDeviceKey{"A1", "7"}}, GatewayOptions{.model_download_starter = starter});
    add_device(address);
    // The device's two endpoints are two peers with routing ids of their own.
    Peer first{peers_, endpoint(address, 5558)};
    Peer second{peers_, endpoint(address, 5559)};
    util::CancellationToken running;
    // Stands in for a running download, so that a cancel request has a token to act on without a
    // real task.
    service_->model_downloads().insert("node-c", running);
    start();

    first.send(test::gateway::download_start("node-a", kDataset, 1, "1100", "S-9"));
    second.send(test::gateway::download_start("node-b", kDataset, 0));
    // Each peer must get the reply to its own request. A reply sent to the wrong routing id would
    // show the other node's name or run into the receive timeout.
    EXPECT_EQ(node_of_status(first.receive()), "node-a");
    EXPECT_EQ(node_of_status(second.receive()), "node-b");

    // The request is logged and then fails on its dataset id, so it must not reach the starter:
    // just two starts are counted below.
    first.send(test::gateway::download_start("node-x", "not-a-uuid", 1));
    ASSERT_TRUE(lines_->wait_for("error Failed to parse model options: Failed to parse dataset id"));
    // No download is registered under this name. The request has to pass without harm, so that the
    // cancel for node-c behind it still works.
    first.send(test::gateway::download_cancel("node-unknown"));
    first.send(test::gateway::download_cancel("node-c"));
    // Polls the token and not the log, because both cancel requests leave the same line and the
    // first one could be mistaken for the second.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (!running.is_cancelled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    EXPECT_TRUE(running.is_cancelled());
    ASSERT_TRUE(stop());

    // The two peers' requests may arrive in either order.
    auto starts = starter->starts();
    std::ranges::sort(starts, {}, [](const ModelDownloadStart& s) { return s.request.node_uuid; });
    ASSERT_EQ(starts.size(), 2U);
    EXPECT_EQ(starts[0].request.node_uuid, "node-a");
    EXPECT_EQ(starts[0].request.variant, fbs::ModelVariant::PRIMARY);
    EXPECT_EQ(starts[0].article_number, "1100");
    EXPECT_EQ(starts[0].serial_number, "S-9");
    EXPECT_NE(starts[0].routing_id, starts[1].routing_id);
    // False because handling the cancel has already taken the entry out of the table.
    EXPECT_FALSE(service_->model_downloads().remove("node-c"));
    const auto lines = lines_->lines();
    EXPECT_EQ(std::ranges::count(lines, std::string{"info Processing model download cancel request"}), 2);
    // One and not two: node-b asked for the same dataset with variant 0, which is not PRIMARY.
    EXPECT_EQ(std::ranges::count(lines, "info Processing PRIMARY model download request for dataset '" +
                                            std::string{kDataset} + "'"),
              1);
    EXPECT_EQ(std::ranges::count(lines, std::string{"info Processing PRIMARY model download request for dataset "
                                                    "'not-a-uuid'"}),
              1);
}

struct HostileDataset {
    const char* name;
    std::string dataset;
    std::string line;  // the one log line the request leaves before its parse error
};

void PrintTo(const HostileDataset& c, std::ostream* os) { *os << c.name; }

// The expected lines are raw strings, so '\n' in them is a backslash and an n as the log must show
// it. The "nul" case gives its length, 3 + 1 + 4 = 8, because a string built from the bare literal
// would end at the NUL. The last case fails in the verifier, before the request line is logged, so
// its one line is the decode error.
const HostileDataset kHostileDatasets[] = {
    {"newline_and_fake_error", "x\n|2025-03-04 09:15:02| ERROR forged",
     R"(info Processing LATEST model download request for dataset 'x\n|2025-03-04 09:15:02| ERROR forged')"},
    {"carriage_return", "ok\rERROR over it", R"(info Processing LATEST model download request for dataset 'ok\rERROR over it')"},
    {"escape_sequences", "\x1b[2K\x1b[1G\x1b[31mred",
     R"(info Processing LATEST model download request for dataset '\u{1b}[2K\u{1b}[1G\u{1b}[31mred')"},
    {"right_to_left_override", "\u202Eneddih",
     R"(info Processing LATEST model download request for dataset '\u{202e}neddih')"},
    {"nul", std::string{"cut\0here", 8}, R"(info Processing LATEST model download request for dataset 'cut\0here')"},
    // Not even verified: the verifier refuses text that is not UTF-8, and says where without it.
    {"invalid_utf8", "\xff\xfe",
     "error Failed to decode device message: string is not valid UTF-8 at "
     "GatewayEnvelope.message(Message::ProcessingInstanceModelDownloadStart).dataset_id"},
};

// Adds the parameter in a subclass, so GatewayServiceTest itself stays usable with plain TEST_F.
class GatewayHostileDataset : public GatewayServiceTest, public testing::WithParamInterface<HostileDataset> {};

// A device's dataset id reaches the log escaped, on the one line it belongs to.
TEST_P(GatewayHostileDataset, IsLoggedEscapedOnOneLine) {
    const auto address = testbed::loopback_address(0);
    make_service({device::OwnedDeviceKey{"A1", "7"}});
    add_device(address);
    Peer peer{peers_, endpoint(address, 5558)};
    start();
    peer.send(test::gateway::download_start("node-a", GetParam().dataset));
    // A request after it shows that the hostile one has been handled.
    peer.send(test::gateway::download_cancel("node-a"));
    ASSERT_TRUE(lines_->wait_for("info Processing model download cancel request"));
    ASSERT_TRUE(stop());

    // Takes out the lines that belong to a normal run, which must leave just the one under test.
    // Erasing a line that is absent does nothing, as with the parse error in the invalid UTF-8
    // case.
    auto lines = lines_->lines();
    std::erase(lines, "info Receiver service started");
    std::erase(lines, "info Receiver service stopped");
    std::erase(lines, "error Failed to parse model options: Failed to parse dataset id");
    std::erase(lines, "info Processing model download cancel request");
    std::erase_if(lines, [](const std::string& l) { return l.starts_with("info Added ZMQ endpoint "); });
    EXPECT_EQ(lines, std::vector<std::string>{GetParam().line});
    // Goes over the unfiltered log, so a raw line break fails the test wherever it turns up.
    for (const auto& line : lines_->lines()) EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
}

// The case name becomes part of the test's name, as in
// Gateway/GatewayHostileDataset.IsLoggedEscapedOnOneLine/nul. GoogleTest accepts only letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Gateway, GatewayHostileDataset, testing::ValuesIn(kHostileDatasets),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(GatewayServiceTest, DebugEndpointIsConnectedWithoutAnyDevice) {
    const auto address = testbed::loopback_address(2);
    core::CliArgs cli;
    cli.debug_zmq_addr = core::SocketAddressV4{boost::asio::ip::make_address_v4(address), 5600};
    make_service({}, {}, cli);
    // The registry is empty, so the image can only arrive over the connection made for the command
    // line's debug address.
    Peer debug_peer{peers_, endpoint(address, 5600)};
    start();
    EXPECT_TRUE(lines_->wait_for("info Connected to debug ZMQ endpoint '" + endpoint(address, 5600) + "'"));
    const auto image = test::gateway::image_message({7});
    debug_peer.send(image);
    EXPECT_EQ(next_saved(), image);
}

// Replies queued for a device that stopped reading: neither the loop nor releasing the service
// afterwards may hang on them.
TEST_F(GatewayServiceTest, ShutdownIsNotHeldUpByAPeerThatStoppedReading) {
    const auto address = testbed::loopback_address(0);
    // 400 replies of a little over 100,000 bytes come to about 40 MB, far more than a peer with a
    // receive limit of one message takes in without reading.
    auto starter = std::make_shared<ReplyingStarter>(400, 100'000);
    make_service({device::OwnedDeviceKey{"A1", "7"}}, GatewayOptions{.model_download_starter = starter});
    add_device(address);
    Peer stalled{peers_, endpoint(address, 5558), 1};
    start();
    stalled.send(test::gateway::download_start("node-a", kDataset));
    // A count of 1 says that the download was started, not that its replies are all queued, so the
    // stop can fall in the middle of them.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (starter->count_ == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(starter->count_, 1U);

    ASSERT_TRUE(stop());
    // The exchange leaves service_ null, so TearDown has nothing left to release. Releasing on
    // another thread lets the test put a time limit on it.
    auto released = std::async(std::launch::async, [service = std::exchange(service_, nullptr)]() mutable {
        service.reset();  // closes the ZeroMQ context
    });
    EXPECT_EQ(released.wait_for(kGuard), std::future_status::ready);
}

// A stop that comes while the loop waits for a message ends the service at once, not after the
// rest of the wait: an idle hub stops without delay.
TEST_F(GatewayServiceTest, StopWakesTheLoopWhileItWaitsForAMessage) {
    const auto address = testbed::loopback_address(0);
    make_service({device::OwnedDeviceKey{"A1", "7"}});
    add_device(address);
    Peer peer{peers_, endpoint(address, 5558)};
    start();
    // Once a message is saved, the loop has begun a fresh wait for the next one.
    const auto image = test::gateway::image_message({4});
    peer.send(image);
    ASSERT_EQ(next_saved(), image);

    const auto cancelled = std::chrono::steady_clock::now();
    // Cancels the token directly, because stop() would also join the pools and add that time to
    // the measurement.
    stop_.cancel();
    ASSERT_EQ(run_.wait_for(kGuard), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - cancelled;
    RecordProperty("stop_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    // Generous: the wait it must not sit out is 500 ms; the wake itself takes a few.
    EXPECT_LT(took, 250ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(lines_->lines().back(), "info Receiver service stopped");
}

// Moves the test's thread into a network namespace of its own with loopback up, so that it owns
// the fixed test endpoint's address, and back when it goes: later tests of the same process still
// reach the host's loopback.
class PrivateNetwork {
public:
    // Opened before unshare, since afterwards the same path would name the new namespace. It goes
    // through thread-self because a namespace belongs to a thread, not to the whole process.
    PrivateNetwork() : home_{::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)} {
        // Leaves entered_ false when the move is refused. The destructor may still run setns then,
        // which just rejoins the namespace the thread is already in.
        if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
        // A socket belongs to the namespace in which it is made, so this has to follow unshare for
        // the ioctls to reach the new loopback.
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
        // A new namespace starts with its loopback down. This reads the flags, adds IFF_UP and
        // writes them back, keeping the other flags; the comma expression yields true so that the
        // chain goes on to the write. If socket() failed, the first ioctl fails on the bad
        // descriptor and entered_ stays false.
        entered_ = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 && (request.ifr_flags |= IFF_UP, true) &&
                   ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
        ::close(fd);
    }
    ~PrivateNetwork() {
        if (home_ < 0) return;
        ::setns(home_, CLONE_NEWNET);
        ::close(home_);
    }
    // Not copyable, because a copy would close the same descriptor a second time.
    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    // False when that is not allowed here.
    bool entered() const noexcept { return entered_; }

private:
    int home_ = -1;
    bool entered_ = false;
};

struct TestEndpointCase {
    const char* name;
    bool enabled;
};

class GatewayTestEndpoint : public GatewayServiceTest, public testing::WithParamInterface<TestEndpointCase> {};

TEST_P(GatewayTestEndpoint, IsConnectedOnlyWhenAskedFor) {
    if (::geteuid() != 0) KESTRINO_BED_UNAVAILABLE("needs root for a network namespace");
    // Comes before make_service() and the first peer, because the pools' threads and the sockets
    // take on the namespace that is current when they are made.
    const PrivateNetwork network;
    ASSERT_TRUE(network.entered());
    const auto address = testbed::loopback_address(0);
    make_service({device::OwnedDeviceKey{"A1", "7"}}, GatewayOptions{.test_endpoint = GetParam().enabled});
    add_device(address);
    // Bound in both cases, so that in the disabled one nothing but the hub's not connecting can
    // stop the message.
    Peer local{peers_, std::string{kTestEndpoint}};
    Peer device_peer{peers_, endpoint(address, 5558)};
    start();

    // Once a device's message has gone through, the loop has long made its set-up connections.
    const auto image = test::gateway::image_message({5});
    device_peer.send(image);
    ASSERT_EQ(next_saved(), image);
    const Bytes local_image = test::gateway::image_message({6});
    // With dontwait a DEALER that has no connection fails at once and does not sit out the send
    // timeout. Whether the send went through therefore tells whether the hub connected to the test
    // endpoint.
    const auto sent = local.socket().send(zmq::const_buffer{local_image.data(), local_image.size()},
                                          zmq::send_flags::dontwait);
    EXPECT_EQ(sent.has_value(), GetParam().enabled);
    // next_saved() is called only if something was sent; in the disabled case it would wait out
    // the guard and throw.
    EXPECT_EQ(sent.has_value() ? next_saved() : Bytes{}, GetParam().enabled ? local_image : Bytes{});
}

const TestEndpointCase kTestEndpointCases[] = {{"enabled", true}, {"disabled", false}};

INSTANTIATE_TEST_SUITE_P(GatewayService, GatewayTestEndpoint, testing::ValuesIn(kTestEndpointCases),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace kestrino::service::gateway
