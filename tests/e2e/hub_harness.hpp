// The whole hub for end-to-end tests: the real program inside the hub namespace of a test bed of
// its own, a simulated device answering discovery in the device namespace, a ZeroMQ device peer
// bound on the device's address, and an HTTP client that reaches the hub from inside its
// namespace. Tests drive the hub only over HTTP and look at what it leaves on disk. On request the
// cloud stand-in runs inside the hub's namespace too, and the hub is pointed at it.
#pragma once

#include "service/tesselo/cloud_standin.hpp"
#include "support/temp_dir.hpp"
#include "testbed/netns.hpp"

#include <boost/beast/http/verb.hpp>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

namespace kestrino::e2e {

using Bytes = std::vector<std::uint8_t>;
namespace http = boost::beast::http;

inline constexpr std::uint16_t kHubPort = 8123;
// The simulated device's identity (the simulator's defaults).
inline constexpr const char* kDeviceArticle = "1110001";
inline constexpr const char* kDeviceSerial = "24010042";
inline constexpr const char* kDeviceId = "1110001_24010042";

// One simulated device on the device's first card, answering discovery.
struct SimulatedDevice {
    std::string serial = kDeviceSerial;
    // Further arguments of the simulator, for instance the state of its AI gateway.
    std::vector<std::string> args = {};
    std::string id() const { return std::string{kDeviceArticle} + "_" + serial; }
};

struct HubOptions {
    std::vector<SimulatedDevice> devices{SimulatedDevice{}};
    // Starts the cloud stand-in beside the hub, with the hub trusting its test CA.
    bool cloud = false;
    // The hub's --port.
    std::uint16_t port = kHubPort;
    // Runs before the hub starts, given its data folder (which may not exist yet): what an earlier
    // run left there.
    std::function<void(const std::filesystem::path& data_dir)> prepare = {};
};

struct HttpReply {
    unsigned status = 0;
    std::string body;
};

// Waits for `done` to hold, checking every 20 ms; false when `limit` passes first (a guard against
// a hung hub, not a timing check).
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds{30});

std::string sha256_hex(const Bytes& data);

// A device's processing instance: a DEALER bound on both device endpoints of the device address,
// created inside the device namespace. The hub's ROUTER connects to it once the device is
// connected.
class DevicePeer {
public:
    explicit DevicePeer(const std::string& device_ns);
    // One image message from the simulated device's camera, with its own uuid; its uploader is the
    // simulated device unless another serial number is given.
    static Bytes image_message(const std::string& uuid, const Bytes& data,
                               const std::string& uploader_serial = kDeviceSerial);
    // Sends one message; false when no hub connection took it within the guard.
    bool send(const Bytes& payload);

private:
    zmq::context_t context_;
    std::optional<zmq::socket_t> socket_;
};

// A device peer sending images from a thread of its own until stop() or the end of the object:
// image number i has the UUID image_uuid(i) and `data` as its bytes, `pause` after each.
class ImageStream {
public:
    ImageStream(DevicePeer& peer, Bytes data, std::chrono::milliseconds pause = {});
    ~ImageStream() { stop(); }
    ImageStream(const ImageStream&) = delete;
    ImageStream& operator=(const ImageStream&) = delete;

    // Waits for the image being sent.
    void stop();
    // How many images the hub's connection has taken.
    int sent() const { return sent_; }
    static std::string image_uuid(int i);

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::thread thread_;
};

class Hub {
public:
    // Why no hub can be started here, or nothing.
    static std::optional<std::string> unavailable();

    // Builds the bed, starts the simulated devices (and the cloud stand-in) and the hub, and waits
    // until the hub's web service runs and it has discovered every device.
    Hub() : Hub(HubOptions{}) {}
    explicit Hub(const HubOptions& options);
    ~Hub();
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // A body goes with the content type given (JSON unless told).
    HttpReply request(http::verb method, const std::string& target, const std::string& body = {},
                      const std::string& content_type = "application/json") const;
    // One request written as raw text (every header the caller's own) on a fresh connection.
    HttpReply exchange(const std::string& raw) const;
    std::uint16_t port() const { return port_; }
    // Sends SIGINT and waits up to `limit` for the hub to end: its exit status, or nothing while it
    // still runs (the destructor then kills it).
    std::optional<int> interrupt(std::chrono::milliseconds limit);
    // Ends the hub with SIGKILL, as a crash would: nothing of its own shut-down runs.
    void kill();
    // Starts the hub again on the same folders, after interrupt() or kill(), and waits as the
    // first start did.
    void restart();

    const testbed::NetnsBed& bed() const { return *bed_; }
    // Runs `f` on the cloud stand-in from inside the hub's namespace, where its control port is;
    // only for a hub started with the cloud.
    template <class F>
    auto cloud(F f) const {
        return testbed::run_in(bed_->hub(), [&] { return f(*cloud_); });
    }
    std::filesystem::path data_dir() const { return root_ / "data/kestrino/data"; }
    std::filesystem::path images_dir() const { return data_dir() / "images"; }
    std::filesystem::path config_file() const { return data_dir() / "config.json"; }
    std::filesystem::path database_file() const;
    // The hub's process id, while it runs.
    pid_t pid() const { return hub_pid_; }
    // What the hub has written to its standard output so far.
    std::string log() const;
    // What the hub has written to its standard error so far (sanitizer reports, crashes).
    std::string errors() const;
    // The rows of a query on the hub's database (read-only), one text per row, columns joined by "|".
    std::vector<std::string> query(const std::string& sql) const;

private:
    void spawn_hub();
    void stop_hub();

    test::TempDir root_dir_;
    std::filesystem::path root_ = root_dir_.path();
    std::optional<testbed::NetnsBed> bed_;
    std::vector<std::unique_ptr<testbed::NetnsProcess>> devices_;
    std::unique_ptr<test::CloudStandin> cloud_;
    pid_t hub_pid_ = -1;
    std::uint16_t port_ = kHubPort;
    std::vector<std::string> argv_;
    std::vector<std::string> device_ids_;  // the devices each start waits to discover
};

}  // namespace kestrino::e2e
