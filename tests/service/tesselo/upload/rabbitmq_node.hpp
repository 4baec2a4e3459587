#pragma once

// A private RabbitMQ node for the tests of one program: its own node name, loopback ports, data
// and log folders under a temporary folder, a TLS listener with a CA made at start, and a
// definitions file with the upload exchange, its bound queue and one user. The CA and the
// listener's certificate are a piece of their own, for TLS tests that need no broker.

#include "support/loopback.hpp"
#include "support/temp_dir.hpp"

#include <amqp.h>
#include <amqp_framing.h>
#include <amqp_ssl_socket.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrino::test {

// One message read back from the queue.
struct ReceivedMessage {
    std::vector<std::uint8_t> body;
    std::uint8_t delivery_mode = 0;
    std::optional<std::string> user_id;
    amqp_flags_t flags = 0;
};

// A test CA and a certificate for localhost and 127.0.0.1 that it signed, with its key, made by
// openssl in a folder of their own.
class TestCertificates {
public:
    TestCertificates() {
        run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=KestrinoTestCA");
        run("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=localhost");
        std::ofstream{dir_ / "ext"} << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
        run("openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 "
            "-extfile ext");
        run("chmod 644 server.key");
    }

    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
    std::filesystem::path certificate_file() const { return dir_ / "server.pem"; }
    std::filesystem::path key_file() const { return dir_ / "server.key"; }

private:
    void run(const std::string& command) {
        auto full = "cd '" + dir_.path().string() + "' && " + command + " >/dev/null 2>&1";
        if (std::system(full.c_str()) != 0) throw std::runtime_error{"failed: " + command};
    }

    TempDir dir_;
};

class RabbitNode {
public:
    static constexpr const char* user = "hub";
    static constexpr const char* password = "s3cret-Upload";

    RabbitNode() {
        const auto& d = dir_.path();
        port_ = free_loopback_port();
        node_port_ = free_loopback_port();
        dist_port_ = free_loopback_port();
        epmd_port_ = free_loopback_port();
        write("rabbitmq.conf", "listeners.tcp = none\nlisteners.ssl.default = 127.0.0.1:" + std::to_string(port_) +
                                   "\nssl_options.cacertfile = " + certificates_.ca_file().string() +
                                   "\nssl_options.certfile = " + certificates_.certificate_file().string() +
                                   "\nssl_options.keyfile = " + certificates_.key_file().string() +
                                   "\nssl_options.verify = verify_none\nssl_options.fail_if_no_peer_cert = false\n"
                                   "load_definitions = " + (d / "defs.json").string() +
                                   "\nloopback_users = none\nlog.console = false\n");
        write("defs.json", R"({"users":[{"name":"hub","password":"s3cret-Upload","tags":""}],"vhosts":[{"name":"/"}],
"permissions":[{"user":"hub","vhost":"/","configure":".*","write":".*","read":".*"}],
"exchanges":[{"name":"tesselo.images.exchange","vhost":"/","type":"direct","durable":true,"auto_delete":false,"internal":false,"arguments":{}}],
"queues":[{"name":"tesselo.images.queue","vhost":"/","durable":true,"auto_delete":false,"arguments":{}}],
"bindings":[{"source":"tesselo.images.exchange","vhost":"/","destination":"tesselo.images.queue","destination_type":"queue","routing_key":"tesselo.images.queue","arguments":{}}]})");
        write("plugins", "[].\n");
        std::filesystem::create_directories(d / "home");
        start();
    }

    ~RabbitNode() {
        stop();
        std::string kill_epmd = "ERL_EPMD_PORT=" + std::to_string(epmd_port_) + " epmd -port " +
                                std::to_string(epmd_port_) + " -kill >/dev/null 2>&1";
        (void)std::system(kill_epmd.c_str());
    }

    RabbitNode(const RabbitNode&) = delete;
    RabbitNode& operator=(const RabbitNode&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    std::filesystem::path ca_file() const { return certificates_.ca_file(); }
    std::string url(const std::string& pass = password, const std::string& host = "localhost") const {
        return "amqps://" + std::string{user} + ":" + pass + "@" + host + ":" + std::to_string(port_) + "/";
    }

    void start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            const auto d = dir_.path().string();
            ::setenv("HOME", (d + "/home").c_str(), 1);
            ::setenv("RABBITMQ_NODENAME", ("kestrino-upload-" + std::to_string(::getppid()) + "@localhost").c_str(), 1);
            ::setenv("RABBITMQ_NODE_IP_ADDRESS", "127.0.0.1", 1);
            ::setenv("RABBITMQ_NODE_PORT", std::to_string(node_port_).c_str(), 1);
            ::setenv("RABBITMQ_DIST_PORT", std::to_string(dist_port_).c_str(), 1);
            ::setenv("ERL_EPMD_PORT", std::to_string(epmd_port_).c_str(), 1);
            ::setenv("ERL_EPMD_ADDRESS", "127.0.0.1", 1);
            ::setenv("RABBITMQ_MNESIA_BASE", (d + "/mnesia").c_str(), 1);
            ::setenv("RABBITMQ_LOG_BASE", (d + "/log").c_str(), 1);
            ::setenv("RABBITMQ_CONFIG_FILE", (d + "/rabbitmq.conf").c_str(), 1);
            ::setenv("RABBITMQ_ENABLED_PLUGINS_FILE", (d + "/plugins").c_str(), 1);
            ::setenv("RABBITMQ_ADVANCED_CONFIG_FILE", (d + "/advanced.config").c_str(), 1);
            ::setenv("RABBITMQ_CONF_ENV_FILE", (d + "/env.conf").c_str(), 1);
            auto out = d + "/server.out";
            std::FILE* f = std::freopen(out.c_str(), "w", stdout);
            (void)f;
            ::dup2(::fileno(stdout), 2);
            ::execl("/usr/lib/rabbitmq/bin/rabbitmq-server", "rabbitmq-server", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{120};
        while (!can_log_in()) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error{"the broker ended at start: " + read_file(dir_ / "server.out")};
            }
            if (std::chrono::steady_clock::now() > deadline)
                throw std::runtime_error{"the broker did not start: " + read_file(dir_ / "server.out")};
            std::this_thread::sleep_for(std::chrono::milliseconds{200});
        }
    }

    void stop() {
        if (pid_ <= 0) return;
        thaw();  // a frozen node would never see the signal
        ::kill(-pid_, SIGTERM);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // The Erlang VM may outlive the start script for a moment; wait until the port is free.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{60};
        while (port_open() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds{100});
        }
        pid_ = -1;
    }

    // Freezes the whole node (it stops answering but keeps its connections), and thaws it.
    void freeze() {
        if (pid_ > 0) ::kill(-pid_, SIGSTOP);
    }
    void thaw() {
        if (pid_ > 0) ::kill(-pid_, SIGCONT);
    }

    // Drops every message of the queue.
    void purge() {
        with_connection([](amqp_connection_state_t conn) {
            amqp_queue_purge(conn, 1, amqp_cstring_bytes("tesselo.images.queue"));
            if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error{"purge failed"};
            return true;
        });
    }

    // Takes every message from the queue (consumer acks each), in queue order.
    std::vector<ReceivedMessage> drain() {
        std::vector<ReceivedMessage> out;
        with_connection([&](amqp_connection_state_t conn) {
            while (true) {
                auto reply = amqp_basic_get(conn, 1, amqp_cstring_bytes("tesselo.images.queue"), 1);
                if (reply.reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error{"basic.get failed"};
                if (reply.reply.id == AMQP_BASIC_GET_EMPTY_METHOD) break;
                amqp_message_t message;
                if (amqp_read_message(conn, 1, &message, 0).reply_type != AMQP_RESPONSE_NORMAL) {
                    throw std::runtime_error{"reading a message failed"};
                }
                ReceivedMessage received;
                const auto* body = static_cast<const std::uint8_t*>(message.body.bytes);
                received.body.assign(body, body + message.body.len);
                received.flags = message.properties._flags;
                received.delivery_mode = message.properties.delivery_mode;
                if (message.properties._flags & AMQP_BASIC_USER_ID_FLAG) {
                    received.user_id = std::string{static_cast<const char*>(message.properties.user_id.bytes),
                                                   message.properties.user_id.len};
                }
                amqp_destroy_message(&message);
                out.push_back(std::move(received));
            }
            return true;
        });
        return out;
    }

    // A second queue on the upload route that takes no message while it exists: the broker refuses
    // (nacks) every publish routed to it, though the upload queue itself still gets a copy.
    void add_refusing_queue() {
        with_connection([](amqp_connection_state_t conn) {
            amqp_table_entry_t entries[2]{};
            entries[0].key = amqp_cstring_bytes("x-max-length");
            entries[0].value.kind = AMQP_FIELD_KIND_I32;
            entries[0].value.value.i32 = 0;
            entries[1].key = amqp_cstring_bytes("x-overflow");
            entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
            entries[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
            amqp_queue_declare(conn, 1, amqp_cstring_bytes(refusing_queue), 0, 0, 0, 0, amqp_table_t{2, entries});
            if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error{"declare failed"};
            amqp_queue_bind(conn, 1, amqp_cstring_bytes(refusing_queue), amqp_cstring_bytes("tesselo.images.exchange"),
                            amqp_cstring_bytes("tesselo.images.queue"), amqp_empty_table);
            if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error{"bind failed"};
            return true;
        });
    }
    void remove_refusing_queue() {
        with_connection([](amqp_connection_state_t conn) {
            amqp_queue_delete(conn, 1, amqp_cstring_bytes(refusing_queue), 0, 0);
            if (amqp_get_rpc_reply(conn).reply_type != AMQP_RESPONSE_NORMAL) throw std::runtime_error{"delete failed"};
            return true;
        });
    }

    // The bytes that clients sent to the broker and it has not read yet (a frozen node reads none).
    std::size_t unread_bytes() const {
        std::size_t total = 0;
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in{table};
            std::string line;
            std::getline(in, line);  // the heading
            while (std::getline(in, line)) {
                std::istringstream fields{line};
                std::string slot, local, remote, state, queues;
                fields >> slot >> local >> remote >> state >> queues;
                const auto colon = local.rfind(':');
                if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port_) continue;
                total += std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
            }
        }
        return total;
    }

private:
    static constexpr const char* refusing_queue = "kestrino.test.refusing";

    void write(const std::string& name, const std::string& text) { std::ofstream{dir_ / name} << text; }

    bool port_open() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = loopback_address(port_);
        bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return open;
    }

    template <class F>
    bool with_connection(F f) {
        auto conn = amqp_new_connection();
        auto* socket = amqp_ssl_socket_new(conn);
        amqp_ssl_socket_set_cacert(socket, ca_file().c_str());
        timeval limit{5, 0};
        bool ok = false;
        if (amqp_socket_open_noblock(socket, "localhost", port_, &limit) == AMQP_STATUS_OK &&
            amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, user, password).reply_type ==
                AMQP_RESPONSE_NORMAL) {
            amqp_channel_open(conn, 1);
            if (amqp_get_rpc_reply(conn).reply_type == AMQP_RESPONSE_NORMAL) {
                try {
                    ok = f(conn);
                } catch (...) {
                    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
                    amqp_destroy_connection(conn);
                    throw;
                }
                amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
            }
            amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
        }
        amqp_destroy_connection(conn);
        return ok;
    }

    bool can_log_in() {
        if (!port_open()) return false;
        return with_connection([](amqp_connection_state_t) { return true; });
    }

    TestCertificates certificates_;
    TempDir dir_;
    std::uint16_t port_ = 0, node_port_ = 0, dist_port_ = 0, epmd_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace kestrino::test
