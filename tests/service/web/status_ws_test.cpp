/*
 * Tests the status route over real WebSocket connections: a client gets one full status, then
 * messages with what has changed, and the service's log lines are checked beside them. A snapshot
 * goes through the status sender to the sessions, and each session's next message is the
 * difference from the last snapshot it saw. StatusWsTest leaves publishing to the status service,
 * while SlowClientTest and SharedStatusTest publish themselves and so decide how snapshots differ.
 * Clients block in the test thread while the service runs on the fixture's io threads, so effects
 * that may trail a message are polled for. The StatusChanges tests call the comparison directly,
 * without a service.
 */
#include "web_fixture.hpp"

#include "service/device/sample_device.hpp"
#include "service/web/status_changes.hpp"
#include "support/json_keys.hpp"
#include "util/gcc12_bogus_warning.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>

namespace kestrino::service::web::test {
namespace {

namespace websocket = beast::websocket;
using device::test::sample_device;
using kestrino::test::keys_of;

// A WebSocket client of the status route, on its own io_context in the test thread.
class StatusClient {
public:
    // Connects and does the handshake with blocking calls that throw on failure. The socket is
    // opened by hand because an option needs an open socket, and the receive buffer has to be set
    // before connecting to bound the TCP window from the start. A `receive_buffer` of 0 keeps the
    // system's default.
    explicit StatusClient(std::uint16_t port, int receive_buffer = 0) {
        auto& socket = ws_.next_layer();
        socket.open(asio::ip::tcp::v4());
        if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        socket.connect({asio::ip::address_v4::loopback(), port});
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/app/ws");
    }
    // Blocks without a deadline until a whole message is there, and throws once the connection is
    // closed. The ordered JSON type keeps the keys as they were sent, which the checks on key
    // order depend on.
    nlohmann::ordered_json next() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return nlohmann::ordered_json::parse(beast::buffers_to_string(buffer.data()));
    }
    // The next message that holds `key`; the ones before it are skipped.
    nlohmann::ordered_json next_with(const std::string& key) {
        // Ends only with a match or with an exception from next(), so call it only when a message
        // with the key is sure to come.
        for (;;) {
            auto message = next();
            if (message.contains(key)) return message;
        }
    }
    websocket::stream<asio::ip::tcp::socket>& ws() { return ws_; }

private:
    asio::io_context io_;
    // Declared after io_, which it is built on, so that it is also destroyed before it.
    websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

// The web service beside a running status service, which publishes a snapshot every second.
class StatusWsTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        // The base SetUp must come first, since it creates status_. Both services get the same
        // stop_, so one cancel reaches both.
        status_task_ = util::spawn(io_.get_executor(), status_->run(stop_));
    }
    std::optional<util::JoinHandle<void>> status_task_;
};

TEST_F(StatusWsTest, SendsTheFullStatusOnceThenOnlyTheChanges) {
    StatusClient client{port_};
    const auto first = client.next();
    // ElementsAre fixes the order of the keys as well as their names.
    EXPECT_THAT(keys_of(first), testing::ElementsAre("theme", "language", "languages", "version", "autoScanner", "nics",
                                                     "devices", "storage", "backup", "tesselo", "notifications",
                                                     "protocolState"));
    EXPECT_EQ(first["devices"], nlohmann::ordered_json::parse(R"({"list":[]})"));
    EXPECT_TRUE(sink_->has("info Started WS handler"));
    // Polled, because the client may have the message before the service has logged that it was
    // sent.
    EXPECT_TRUE(eventually([this] { return sink_->has("info Sent initial app status"); }));

    // The id joins both arguments: "A1" and "7" give "A1_7", the key for the later removal.
    registry_->upsert(sample_device("A1", "7"));
    const auto added = client.next_with("devices");
    EXPECT_THAT(keys_of(added["devices"]), testing::ElementsAre("added"));
    EXPECT_EQ(added["devices"]["added"][0]["id"], "A1_7");
    EXPECT_FALSE(added.contains("version"));
    EXPECT_FALSE(added.contains("languages"));

    config_->config_set_theme(config::Theme::Dark);
    registry_->remove("A1_7");
    const auto removed = client.next_with("devices");
    EXPECT_THAT(keys_of(removed["devices"]), testing::ElementsAre("removed"));
    EXPECT_EQ(removed["theme"], "dark");

    client.ws().write(asio::buffer(std::string{"ignored"}));  // messages from the client are dropped
    // Another message still arrives, so the session has outlived the client's write.
    EXPECT_TRUE(client.next().is_object());
}

TEST_F(StatusWsTest, StopClosesAnOpenSessionWithACloseFrame) {
    StatusClient client{port_};
    (void)client.next();
    stop_.cancel();
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    while (!ec) client.ws().read(buffer, ec);  // answers the close frame
    // This error means that the close handshake was completed. A connection that was merely cut
    // would end the loop with a different one, such as end of file.
    EXPECT_EQ(ec, websocket::error::closed);
    // Waiting for run() to return first gives the check for an absent warning its meaning: before
    // that, the line could still be on its way.
    ASSERT_TRUE(stop_and_wait());
    EXPECT_TRUE(sink_->has("info WS closed"));
    EXPECT_FALSE(sink_->has("WS failed to close gracefully"));  // the client answered
    EXPECT_TRUE(sink_->has("info Web service stopped"));
}

// A web service with a send limit of 300 ms and no running status service, so the snapshots after
// the first status are those the test sends.
class SlowClientTest : public WebFixture {
protected:
    void SetUp() override {
        WebServiceOptions options;
        options.ws_timings.send_limit = 300ms;
        SetUpWith(std::nullopt, std::move(options));
    }
};

TEST_F(SlowClientTest, AClientThatStopsReadingIsDroppedWhileSnapshotsFlowOn) {
    // This client never reads. With a receive buffer this small the connection soon takes no more
    // data, and the session's write stalls.
    StatusClient client{port_, 4096};
    ASSERT_TRUE(eventually([this] { return sink_->has("Sent initial app status"); }));

    // Big alternating snapshots: every change message carries thousands of devices.
    status::StatusSnapshot full;
    KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wrestrict")
    for (int i = 0; i < 3000; ++i)
        full.devices.push_back(std::make_shared<const device::Device>(sample_device("A" + std::to_string(i), "1")));
    KESTRINO_GCC12_BOGUS_WARNING_END
    const status::StatusSnapshot empty;
    int sent = 0;
    // The condition does the publishing itself: each poll sends one snapshot, then looks for the
    // log line. Number 0 is full, 1 is empty, 2 is full again, so neighbours always differ by all
    // 3000 devices; sending the same one twice would leave no device changes to write.
    const bool dropped = eventually([&] {
        // Never blocks, whoever lags.
        services_->status_sender.send(std::make_shared<const status::StatusSnapshot>(sent++ % 2 == 0 ? full : empty));
        return sink_->has("Dropped a WS client");
    });
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(eventually([this] { return sink_->has("info WS closed"); }));
}

// Sessions over snapshots that the test publishes itself (no status service runs), with the shared
// part of the sessions in the test's hands.
class SharedStatusTest : public WebFixture {
protected:
    void SetUp() override {
        WebServiceOptions options;
        // The service and the test hold the same object, which lets the test read its count of
        // encodings while sessions run.
        options.status_sessions = sessions_;
        options.stop_grace = 300ms;
        SetUpWith(std::nullopt, std::move(options));
    }
    // Publishes a snapshot that differs from the others by its language; the number of sessions
    // that will see it.
    std::size_t publish(const std::string& language, std::vector<device::Device> devices = {}) {
        auto snapshot = std::make_shared<status::StatusSnapshot>();
        snapshot->language = language;
        snapshot->devices = status::device_records(std::move(devices));
        // Kept as a weak pointer, so that this list does not itself keep a snapshot alive and
        // spoil the count in alive().
        published_.push_back(snapshot);
        // Moved, so no reference stays behind in the test once send() returns.
        return services_->status_sender.send(std::move(snapshot));
    }
    // The published snapshots still held by someone.
    std::size_t alive() const {
        // Other threads may let go of a snapshot during the count, so the result is a momentary
        // one. Between two publishes it can only fall.
        return static_cast<std::size_t>(std::count_if(published_.begin(), published_.end(),
                                                      [](const auto& weak) { return !weak.expired(); }));
    }
    // Counts lines, not occurrences. The sink puts the level before the text, so a search for
    // "info WS closed" matches the level too.
    std::size_t lines_with(const std::string& text) {
        const auto lines = sink_->lines();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
    }
    // Clients that have read their full status.
    std::vector<std::unique_ptr<StatusClient>> connect(int count, int receive_buffer = 0) {
        // Held by pointer because a client owns an io_context, which can be neither copied nor
        // moved.
        std::vector<std::unique_ptr<StatusClient>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<StatusClient>(port_, receive_buffer));
            (void)clients.back()->next();
        }
        return clients;
    }

    // Atomic because the callback may run on an io thread while the test reads the count.
    std::atomic<int> released_{0};
    std::shared_ptr<StatusSessions> sessions_ = std::make_shared<StatusSessions>([this] { ++released_; });
    std::vector<std::weak_ptr<const status::StatusSnapshot>> published_;
};

TEST_F(SharedStatusTest, SessionsThatSawTheSameSnapshotShareOneEncodingOfTheNext) {
    auto clients = connect(3);
    // A client that has read its full status need not be receiving snapshots yet, so publishing is
    // repeated until three sessions get one. The surplus "subscribed" messages are skipped by
    // read_language.
    ASSERT_TRUE(eventually([this] { return publish("subscribed") == 3; }));
    auto read_language = [&](const std::string& language) {
        std::vector<std::string> texts;
        for (auto& client : clients) {
            auto message = client->next();
            while (message.value("language", "") != language) message = client->next();
            texts.push_back(message.dump());
        }
        return texts;
    };
    // Sessions may have joined at different snapshots. This round brings them to a common one,
    // without which they could not share the next encoding.
    ASSERT_EQ(publish("one"), 3u);
    (void)read_language("one");  // every session's last snapshot is now the same
    const auto before = sessions_->encodings();

    ASSERT_EQ(publish("two"), 3u);
    const auto texts = read_language("two");
    // The counter runs on from earlier rounds, so only the difference counts: one encoding for
    // three sessions, not three.
    EXPECT_EQ(sessions_->encodings() - before, 1u);
    EXPECT_THAT(texts, testing::Each(R"({"language":"two"})"));
}

TEST_F(SharedStatusTest, AClientsOwnMessagesOfALargeFleetArriveWhole) {
    std::vector<device::Device> fleet;
    for (int i = 0; i < 300; ++i) fleet.push_back(sample_device("A" + std::to_string(i), "1"));  // several pieces
    // The loop makes the ids in numeric order, while the comparison goes by bytes. A digit sorts
    // before '_', so "A100_1" comes before "A10_1", and that before "A1_1".
    std::sort(fleet.begin(), fleet.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    // Filled before the client connects, so that its first message already lists all 300 devices.
    for (const auto& d : fleet) registry_->upsert(d);

    StatusClient client{port_};
    EXPECT_EQ(client.next()["devices"]["list"].size(), fleet.size());
    // The first change compares the session's own snapshot: nobody shares it either.
    for (auto& d : fleet) d.name = "renamed";
    ASSERT_TRUE(eventually([&] { return publish("renamed", fleet) == 1; }));
    const auto change = client.next_with("language");
    // Both sides hold the same 300 ids and each name differs, so every device counts as updated
    // and none as added or removed. Index 299 below is the last entry.
    ASSERT_EQ(change["devices"]["updated"].size(), fleet.size());
    EXPECT_EQ(change["devices"]["updated"][299]["name"], "renamed");
}

TEST_F(SharedStatusTest, AClientThatStopsReadingHoldsNoMoreThanTheChannelKeeps) {
    auto clients = connect(1, 4096);
    ASSERT_TRUE(eventually([this] { return publish("subscribed") == 1; }));
    // Big alternating snapshots: the session is soon stuck writing one change message.
    std::vector<device::Device> fleet;
    KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wrestrict")
    for (int i = 0; i < 3000; ++i) fleet.push_back(sample_device("A" + std::to_string(i), "1"));
    KESTRINO_GCC12_BOGUS_WARNING_END
    for (std::size_t i = 0; i < 4 * status::kStatusChannelCapacity; ++i) {
        // Four times the channel's capacity is published while the client reads nothing, so old
        // snapshots must be let go for the bound below to hold. The result of 1 shows that the
        // session is still subscribed.
        ASSERT_EQ(publish(std::to_string(i), i % 2 == 0 ? fleet : std::vector<device::Device>{}), 1u);
        // What the channel keeps, the session's last snapshot and the one it is sending.
        EXPECT_LE(alive(), status::kStatusChannelCapacity + 2);
    }
    EXPECT_FALSE(sink_->has("Dropped a WS client"));  // it lags, and stays
}

TEST_F(SharedStatusTest, MemoryGoesBackToTheSystemOnceTheLastSessionHasEnded) {
    auto clients = connect(2);
    clients[0]->ws().close(websocket::close_code::normal);
    ASSERT_TRUE(eventually([this] { return lines_with("info WS closed") == 1; }));
    // One session is still open, so the callback must not have run.
    EXPECT_EQ(released_, 0);

    clients[1]->ws().close(websocket::close_code::normal);
    // Exactly 1: the callback runs for the end of the last session, not once for each.
    EXPECT_TRUE(eventually([this] { return released_ == 1; }));
    EXPECT_EQ(lines_with("info WS closed"), 2u);
}

TEST_F(SharedStatusTest, AClientThatClosesCleanlyLeavesNoWarning) {
    auto clients = connect(1);
    clients[0]->ws().close(websocket::close_code::normal);  // returns once the hub has answered
    ASSERT_TRUE(eventually([this] { return sink_->has("info WS closed"); }));
    EXPECT_FALSE(sink_->has("WS failed to close gracefully"));
}

TEST_F(SharedStatusTest, AClientThatNeverAnswersTheCloseIsWarnedAbout) {
    auto clients = connect(1);
    ASSERT_TRUE(eventually([this] { return publish("subscribed") == 1; }));
    // The client reads no more: the close frame of the stop gets no answer.
    ASSERT_TRUE(stop_and_wait());
    EXPECT_TRUE(sink_->has("warning WS failed to close gracefully")) << testing::PrintToString(sink_->lines());
    EXPECT_TRUE(sink_->has("info WS closed"));
}

TEST(StatusChanges, ReportsOnlyWhatDifferedAndDevicesAsAChangeSet) {
    status::StatusSnapshot before;
    before.languages = {"de", "en"};
    before.version = "1";
    before.devices = status::device_records({sample_device("A1", "1"), sample_device("A1", "2"), sample_device("B", "1")});
    auto after = before;
    // The copy holds the same record pointers as the original; the next case builds new records
    // with equal content.
    EXPECT_EQ(app_status_changes(before, after), status::AppStatus{});
    after.devices = status::device_records({sample_device("A1", "1"), sample_device("A1", "2"), sample_device("B", "1")});
    EXPECT_EQ(app_status_changes(before, after), status::AppStatus{});  // equal records, not the same ones

    auto renamed = sample_device("A1", "2");
    renamed.name = "renamed";
    // Before: A1_1, A1_2, B_1. After: A1_2 with a new name, B_1, C_1. So A1_1 is removed, A1_2
    // updated and C_1 added, while B_1 appears nowhere.
    after.devices = status::device_records({renamed, sample_device("B", "1"), sample_device("C", "1")});
    after.theme = config::Theme::Dark;
    after.notifications = {};
    before.notifications = {discovery::AppNotification{}};
    const auto changes = app_status_changes(before, after);
    ASSERT_TRUE(changes.devices.has_value());
    EXPECT_FALSE(changes.devices->list.has_value());
    // An assertion that ends the test, since the lines below dereference all three optionals.
    ASSERT_TRUE(changes.devices->removed && changes.devices->updated && changes.devices->added);
    EXPECT_EQ(changes.devices->removed->at(0).id, "A1_1");
    EXPECT_EQ(changes.devices->updated->at(0).name, "renamed");
    EXPECT_EQ(changes.devices->added->at(0).id, "C_1");
    EXPECT_EQ(changes.theme, config::Theme::Dark);
    ASSERT_TRUE(changes.notifications.has_value());  // emptied: present as []
    EXPECT_TRUE(changes.notifications->empty());
    EXPECT_FALSE(changes.languages.has_value());
    EXPECT_FALSE(changes.version.has_value());
}

TEST(StatusChanges, ComparesIdsBytewiseWithAPrefixFirst) {
    // "A_1" is a prefix of "A_10" and sorts before it, so the two A_1 records are matched and A_10
    // is left over as the one addition.
    const auto diff = device_changes(status::device_records({sample_device("A", "1")}),
                                     status::device_records({sample_device("A", "1"), sample_device("A", "10")}));
    ASSERT_TRUE(diff.added.has_value());
    EXPECT_EQ(diff.added->at(0).id, "A_10");
    EXPECT_FALSE(diff.removed.has_value());
    EXPECT_FALSE(diff.updated.has_value());
}

}  // namespace
}  // namespace kestrino::service::web::test
