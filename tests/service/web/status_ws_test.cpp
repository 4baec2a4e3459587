#include "web_fixture.hpp"

#include "service/device/sample_device.hpp"
#include "service/web/status_changes.hpp"
#include "support/json_keys.hpp"
#include "util/gcc12_bogus_warning.hpp"

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace kestrino::service::web::test {
namespace {

namespace websocket = beast::websocket;
using device::test::sample_device;
using kestrino::test::keys_of;

// A WebSocket client of the status route, on its own io_context in the test thread.
class StatusClient {
public:
    explicit StatusClient(std::uint16_t port, int receive_buffer = 0) {
        auto& socket = ws_.next_layer();
        socket.open(asio::ip::tcp::v4());
        if (receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
        socket.connect({asio::ip::address_v4::loopback(), port});
        ws_.handshake("127.0.0.1:" + std::to_string(port), "/api/app/ws");
    }
    nlohmann::ordered_json next() {
        beast::flat_buffer buffer;
        ws_.read(buffer);
        return nlohmann::ordered_json::parse(beast::buffers_to_string(buffer.data()));
    }
    // The next message that holds `key`; the ones before it are skipped.
    nlohmann::ordered_json next_with(const std::string& key) {
        for (;;) {
            auto message = next();
            if (message.contains(key)) return message;
        }
    }
    websocket::stream<asio::ip::tcp::socket>& ws() { return ws_; }

private:
    asio::io_context io_;
    websocket::stream<asio::ip::tcp::socket> ws_{io_};
};

// The web service beside a running status service, which publishes a snapshot every second.
class StatusWsTest : public WebFixture {
protected:
    void SetUp() override {
        WebFixture::SetUp();
        status_task_ = util::spawn(io_.get_executor(), status_->run(stop_));
    }
    std::optional<util::JoinHandle<void>> status_task_;
};

TEST_F(StatusWsTest, SendsTheFullStatusOnceThenOnlyTheChanges) {
    StatusClient client{port_};
    const auto first = client.next();
    EXPECT_THAT(keys_of(first), testing::ElementsAre("theme", "language", "languages", "version", "autoScanner", "nics",
                                                     "devices", "storage", "backup", "tesselo", "notifications",
                                                     "protocolState"));
    EXPECT_EQ(first["devices"], nlohmann::ordered_json::parse(R"({"list":[]})"));
    EXPECT_TRUE(sink_->has("info Started WS handler"));
    EXPECT_TRUE(eventually([this] { return sink_->has("info Sent initial app status"); }));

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
    EXPECT_TRUE(client.next().is_object());
}

TEST_F(StatusWsTest, StopClosesAnOpenSessionWithACloseFrame) {
    StatusClient client{port_};
    (void)client.next();
    stop_.cancel();
    boost::system::error_code ec;
    beast::flat_buffer buffer;
    while (!ec) client.ws().read(buffer, ec);  // answers the close frame
    EXPECT_EQ(ec, websocket::error::closed);
    ASSERT_TRUE(stop_and_wait());
    EXPECT_TRUE(sink_->has("info WS closed"));
    EXPECT_TRUE(sink_->has("info Web service stopped"));
}

class SlowClientTest : public WebFixture {
protected:
    void SetUp() override {
        WebServiceOptions options;
        options.ws_timings.send_limit = 300ms;
        SetUpWith(std::nullopt, std::move(options));
    }
};

TEST_F(SlowClientTest, AClientThatStopsReadingIsDroppedWhileSnapshotsFlowOn) {
    StatusClient client{port_, 4096};
    ASSERT_TRUE(eventually([this] { return sink_->has("Sent initial app status"); }));

    // Big alternating snapshots: every change message carries thousands of devices.
    status::StatusSnapshot full;
    KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wrestrict")
    for (int i = 0; i < 3000; ++i) full.devices.push_back(sample_device("A" + std::to_string(i), "1"));
    KESTRINO_GCC12_BOGUS_WARNING_END
    const status::StatusSnapshot empty;
    int sent = 0;
    const bool dropped = eventually([&] {
        services_->status_sender.send(sent++ % 2 == 0 ? full : empty);  // never blocks, whoever lags
        return sink_->has("Dropped a WS client");
    });
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(eventually([this] { return sink_->has("info WS closed"); }));
}

TEST(StatusChanges, ReportsOnlyWhatDifferedAndDevicesAsAChangeSet) {
    status::StatusSnapshot before;
    before.languages = {"de", "en"};
    before.version = "1";
    before.devices = {sample_device("A1", "1"), sample_device("A1", "2"), sample_device("B", "1")};
    auto after = before;
    EXPECT_EQ(app_status_changes(before, after), status::AppStatus{});

    after.devices.erase(after.devices.begin());              // A1_1 removed
    after.devices[0].name = "renamed";                      // A1_2 updated
    after.devices.push_back(sample_device("C", "1"));       // C_1 added
    after.theme = config::Theme::Dark;
    after.notifications = {};
    before.notifications = {discovery::AppNotification{}};
    const auto changes = app_status_changes(before, after);
    ASSERT_TRUE(changes.devices.has_value());
    EXPECT_FALSE(changes.devices->list.has_value());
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
    const auto diff = device_changes({sample_device("A", "1")}, {sample_device("A", "1"), sample_device("A", "10")});
    ASSERT_TRUE(diff.added.has_value());
    EXPECT_EQ(diff.added->at(0).id, "A_10");
    EXPECT_FALSE(diff.removed.has_value());
    EXPECT_FALSE(diff.updated.has_value());
}

}  // namespace
}  // namespace kestrino::service::web::test
