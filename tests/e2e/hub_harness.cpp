/*
 * Runs the hub as a child process in its own network namespace and lets tests talk to it, feed it
 * images and inspect its files. The constructor lays out the folders, the bed, the devices and the
 * command line, then spawn_hub() starts the program and polls its captured output until it is up.
 * HTTP calls enter the hub's namespace for each exchange, while logs and queries are read straight
 * from disk. The process id ties the life cycle together: it is positive while a child is still to
 * be reaped and -1 otherwise, and a restart is refused until it has been cleared.
 */
#include "e2e/hub_harness.hpp"

#include "device_message/message_schema.hpp"
#include "support/child_environment.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrino::e2e {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as empty text, so polling callers see "nothing yet" instead
// of an error.
std::string slurp(const fs::path& path) {
    std::ifstream in{path, std::ios::binary};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return test::eventually(done, limit);
}

// Two digits per byte with the leading zero kept, so 0x0a gives "0a" and the result is 64
// characters long.
std::string sha256_hex(const Bytes& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), digest);
    std::string hex;
    char two[3];
    for (unsigned char c : digest) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

DevicePeer::DevicePeer(const std::string& device_ns) {
    // The context's I/O threads and the listening sockets are made inside the device namespace.
    testbed::run_in(device_ns, [this] {
        context_ = zmq::context_t{1};
        socket_.emplace(context_, zmq::socket_type::dealer);
        // Messages still queued when the socket closes are thrown away; otherwise ending the
        // context could block on a hub that is gone.
        socket_->set(zmq::sockopt::linger, 0);
        // A send with no connected hub blocks for up to 30 s and then yields no value, which
        // send() turns into false.
        socket_->set(zmq::sockopt::sndtimeo, 30000);
        for (int port : {5558, 5559})
            socket_->bind("tcp://" + std::string{testbed::kDeviceCard0} + ":" + std::to_string(port));
        return 0;
    });
}

Bytes DevicePeer::image_message(const std::string& uuid, const Bytes& data, const std::string& uploader_serial) {
    namespace fbs = kestrino::fbs;
    flatbuffers::FlatBufferBuilder b;
    const auto tags = b.CreateVectorOfStrings({"e2e"});
    std::vector<flatbuffers::Offset<fbs::KeyValue>> metadata{device_message::create_key_value(b, "lens", "8 mm")};
    const auto meta = b.CreateVector(metadata);
    const auto image = b.CreateVector(data);
    // FlatBuffers cannot nest the building of strings or vectors inside a table. All of them are
    // finished as arguments before the table starts; their order in the buffer does not matter,
    // since the table refers to them by offset.
    const auto v1 = fbs::CreateImageDataV1(
        b, b.CreateString(uuid), b.CreateString(kDeviceArticle), b.CreateString(kDeviceSerial),
        b.CreateString(kDeviceArticle), b.CreateString(uploader_serial), b.CreateString("Simulated device"),
        b.CreateString("0b5d8f7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5"), tags, 4, 2, 3, fbs::DataFormat::JPG, image, meta);
    const auto message = fbs::CreateProcessingInstanceImageData(b, fbs::ImageDataUnion::ImageDataV1, v1.Union());
    b.Finish(device_message::create_gateway_envelope(b, 2, message.Union()));
    // The builder owns the finished buffer and dies with this call, so the bytes are copied out.
    return Bytes(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
}

bool DevicePeer::send(const Bytes& payload) {
    return socket_->send(zmq::const_buffer{payload.data(), payload.size()}, zmq::send_flags::none).has_value();
}

// The thread is the last member declared, so the flag and the counter exist before it starts. The
// peer is held by reference and must outlive the stream. A ZeroMQ socket is not thread-safe, so
// nothing else may send on the peer until stop() has returned.
ImageStream::ImageStream(DevicePeer& peer, Bytes data, std::chrono::milliseconds pause)
    : thread_{[this, &peer, data = std::move(data), pause] {
          for (int i = 0; !stop_; ++i) {
              if (!peer.send(DevicePeer::image_message(image_uuid(i), data))) break;
              // Counted only after the send succeeded: a count of n means images 0 to n-1 were
              // taken, and n-1 is the number of the last one.
              ++sent_;
              std::this_thread::sleep_for(pause);
          }
      }} {}

// Can be called again, as the destructor does after an explicit stop: a joined thread is no longer
// joinable. It may wait out a blocked send and the pause after it.
void ImageStream::stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
}

// 24 characters of prefix, 12 digits and the terminating NUL fill the 37 bytes. Image 42 ends in
// 000000000042; decimal digits are valid hex digits too, so a test can read the number back from a
// stored UUID.
std::string ImageStream::image_uuid(int i) {
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "5e0c2a3b-4d5e-4f60-8a7b-%012d", i);
    return uuid;
}

std::optional<std::string> Hub::unavailable() { return testbed::NetnsBed::unavailable(); }

Hub::Hub(const HubOptions& options) : port_{options.port} {
    for (const char* d : {"home", "data", "cache", "tmp", "run"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    if (options.prepare) options.prepare(data_dir());
    bed_.emplace();
    for (const auto& device : options.devices) {
        std::vector<std::string> args{"--card", std::string{testbed::kDeviceCard0} + "/" + std::string{testbed::kMask},
                                      "--serial", device.serial};
        args.insert(args.end(), device.args.begin(), device.args.end());
        // Each simulator must report ready before the next step, so all of them can answer by the
        // time the hub starts. A throw here leaves no hub behind, and the members built so far
        // clean up after themselves.
        devices_.push_back(std::make_unique<testbed::NetnsProcess>(bed_->device(), DEVSCOUT_DEVICE_SIMULATOR, args));
        if (!devices_.back()->wait_for_line("ready")) throw std::runtime_error{"the simulated device did not start"};
    }

    // Kept as a member because restart() launches the same command again.
    argv_ = {"ip", "netns", "exec", bed_->hub(), KESTRINO_EXE, "--port", std::to_string(port_)};
    if (options.cloud) {
        // Started from inside the hub's namespace: the hub reaches it on that namespace's loopback.
        cloud_ = testbed::run_in(bed_->hub(), [] { return std::make_unique<test::CloudStandin>(); });
        argv_.insert(argv_.end(),
                     {"--tesselo-url", cloud_->website(), "--tesselo-cert-path", cloud_->ca_file().string()});
    }
    for (const auto& device : options.devices) device_ids_.push_back(device.id());
    spawn_hub();
}

void Hub::spawn_hub() {
    auto env = test::own_folders_environment(root_);
    env.push_back("KESTRINO_WIRED_INTERFACES=" + std::string{testbed::kHubLink0});
    env.push_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
    auto argv = argv_;
    auto args = test::c_strings(argv);
    auto envp = test::c_strings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Truncating on every start matters for restart(): otherwise the start-up lines of the
    // previous run would satisfy the wait below at once. log() and errors() therefore cover the
    // latest start only.
    posix_spawn_file_actions_addopen(&actions, 1, (root_ / "stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (root_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = ::posix_spawnp(&hub_pid_, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so errno is not consulted.
    if (rc != 0) throw std::system_error{rc, std::generic_category(), "posix_spawnp"};

    // One limit covers the web service and all devices together. With no devices configured, the
    // web service line alone is enough.
    const bool up = wait_until([&] {
        const auto text = log();
        if (text.find("Web service started") == std::string::npos) return false;
        for (const auto& id : device_ids_)
            if (text.find("Discovered device Device { id: \"" + id) == std::string::npos) return false;
        return true;
    });
    if (!up) {
        // The output is collected first so that it shows the state at the time-out, without the
        // shut-down that follows.
        const std::string why = "the hub did not start and discover its devices:\n" + log() + errors();
        stop_hub();  // no destructor runs for a hub whose constructor throws
        throw std::runtime_error{why};
    }
}

void Hub::kill() {
    if (hub_pid_ <= 0) return;
    ::kill(hub_pid_, SIGKILL);
    // SIGKILL cannot be caught, so a wait without a limit is fine; it also reaps the child before
    // its id is forgotten.
    int status = 0;
    ::waitpid(hub_pid_, &status, 0);
    hub_pid_ = -1;
}

void Hub::restart() {
    if (hub_pid_ > 0) throw std::logic_error{"the hub still runs"};
    spawn_hub();
}

// The hub goes first, while its network and peers still exist, and the bed last, because the
// others run inside its namespaces. The temporary folder is removed after this body, as the first
// member declared.
Hub::~Hub() {
    stop_hub();
    devices_.clear();
    cloud_.reset();
    bed_.reset();
}

// Nothing is returned both when no hub runs and when the limit passes. In the second case the
// process id is kept, so a later call or the destructor can still end it.
std::optional<int> Hub::interrupt(std::chrono::milliseconds limit) {
    if (hub_pid_ <= 0) return std::nullopt;
    ::kill(hub_pid_, SIGINT);
    int status = 0;
    if (!wait_until([&] { return ::waitpid(hub_pid_, &status, WNOHANG) == hub_pid_; }, limit)) return std::nullopt;
    hub_pid_ = -1;
    // A hub ended by a signal is reported the way a shell does: signal 11 gives 139.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Hub::stop_hub() {
    if (hub_pid_ > 0) {
        ::kill(hub_pid_, SIGINT);  // `ip netns exec` execs the hub: the signal reaches it
        int status = 0;
        bool ended = wait_until([&] { return ::waitpid(hub_pid_, &status, WNOHANG) == hub_pid_; });
        if (!ended) {
            ::kill(hub_pid_, SIGKILL);
            ::waitpid(hub_pid_, &status, 0);
        }
        hub_pid_ = -1;
    }
}

fs::path Hub::database_file() const { return data_dir() / "db.sqlite3"; }

std::string Hub::log() const { return slurp(root_ / "stdout.txt"); }

std::string Hub::errors() const { return slurp(root_ / "stderr.txt"); }

HttpReply Hub::request(http::verb method, const std::string& target, const std::string& body,
                       const std::string& content_type) const {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "localhost:" + std::to_string(port_));
    if (!body.empty()) {
        req.set(http::field::content_type, content_type);
        req.body() = body;
    }
    // Derives Content-Length from the body, so it has to come after the body is set.
    req.prepare_payload();
    std::ostringstream raw;
    raw << req;
    return exchange(raw.str());
}

HttpReply Hub::exchange(const std::string& raw) const {
    return testbed::run_in(bed_->hub(), [&] {
        namespace asio = boost::asio;
        namespace beast = boost::beast;
        asio::io_context io;
        beast::tcp_stream stream{io};
        stream.expires_after(std::chrono::seconds{30});
        stream.connect(asio::ip::tcp::endpoint{asio::ip::address_v4::loopback(), port_});
        asio::write(stream.socket(), asio::buffer(raw));
        beast::flat_buffer buffer;
        http::response<http::string_body> res;
        http::read(stream, buffer, res);
        beast::error_code ec;
        // The reply is already complete, so an error here, such as the hub having closed first, is
        // ignored.
        stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        return HttpReply{res.result_int(), res.body()};
    });
}

std::vector<std::string> Hub::query(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::vector<std::string> rows;
    if (sqlite3_open_v2(database_file().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must be closed as
        // well.
        sqlite3_close(db);
        throw std::runtime_error{"cannot open the hub's database"};
    }
    // The running hub may hold a lock on the same file; wait up to 5 s for it instead of failing
    // at once.
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        // Copied before the close, because the message belongs to the connection.
        std::string why = sqlite3_errmsg(db);
        sqlite3_close(db);
        throw std::runtime_error{"bad query: " + why};
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            if (i > 0) row += '|';
            const auto* text = sqlite3_column_text(stmt, i);
            // NULL becomes empty text and cannot be told from an empty string: the columns 1,
            // NULL, a give "1||a".
            row += text ? reinterpret_cast<const char*>(text) : "";
        }
        rows.push_back(std::move(row));
    }
    // The statement goes first: sqlite3_close refuses to close a connection that still has one.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

}  // namespace kestrino::e2e
