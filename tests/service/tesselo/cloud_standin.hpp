#pragma once

#include "support/temp_dir.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>

extern char** environ;

namespace kestrino::test {

// The HTTPS stand-in of the cloud (cloud_standin.py), one per test program: a real TLS server on
// 127.0.0.1 with a CA made for this run, reached as api-kestrino.localhost. The website address
// "https://kestrino.localhost:<port>" derives to it. Tests script its state and faults and read
// the requests it received through its plain-HTTP control port.
class CloudStandin {
public:
    CloudStandin() {
        // The client under test takes proxies from the environment; the stand-in is reached directly.
        ::setenv("no_proxy", "localhost,127.0.0.1", 1);
        ::setenv("NO_PROXY", "localhost,127.0.0.1", 1);
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error{"pipe failed"};
        // The stand-in's standard input: it exits when this end closes, also when the test crashes.
        int feed[2];
        if (::pipe2(feed, O_CLOEXEC) != 0) throw std::runtime_error{"pipe failed"};
        keep_alive_ = feed[1];
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, feed[0], STDIN_FILENO);
        const std::string script = KESTRINO_CLOUD_STANDIN;
        const std::string folder = (dir_.path() / "standin").string();
        char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                        const_cast<char*>(folder.c_str()), nullptr};
        const int spawned = ::posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(feed[0]);
        if (spawned != 0) {
            ::close(out[0]);
            throw std::runtime_error{"cannot start the cloud stand-in"};
        }
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[256];
            const auto n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        std::istringstream in{line};
        std::string ready;
        in >> ready >> port_ >> control_port_;
        if (ready != "READY") {
            stop();
            throw std::runtime_error{"the cloud stand-in did not start"};
        }
        ca_file_ = std::filesystem::path{folder} / "ca.pem";
    }
    ~CloudStandin() { stop(); }
    CloudStandin(const CloudStandin&) = delete;
    CloudStandin& operator=(const CloudStandin&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    const std::filesystem::path& ca_file() const noexcept { return ca_file_; }
    std::string website(const std::string& path = "") const {
        return "https://kestrino.localhost:" + std::to_string(port_) + path;
    }

    void reset() { control("/reset", nullptr); }
    void set_state(const nlohmann::json& state) { control("/state", state); }
    void add_faults(const nlohmann::json& faults) { control("/faults", faults); }
    void expire_sessions() { control("/expire-sessions", nullptr); }
    nlohmann::json requests() { return control("", nullptr, false); }

    // The requests received for `path`, in order.
    nlohmann::json requests_to(const std::string& path) {
        nlohmann::json out = nlohmann::json::array();
        for (auto& r : requests())
            if (r["path"] == path) out.push_back(r);
        return out;
    }

private:
    nlohmann::json control(const std::string& path, const nlohmann::json& body, bool post = true) {
        CURL* curl = curl_easy_init();
        const std::string url = "http://127.0.0.1:" + std::to_string(control_port_) + (post ? path : "/requests");
        const std::string text = body.dump();
        std::string reply;
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        if (post) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
        const auto rc = curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        if (rc != CURLE_OK) throw std::runtime_error{"the cloud stand-in's control port does not answer"};
        return nlohmann::json::parse(reply);
    }

    void stop() {
        if (keep_alive_ >= 0) ::close(keep_alive_);
        keep_alive_ = -1;
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    TempDir dir_;
    pid_t pid_ = -1;
    int keep_alive_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t control_port_ = 0;
    std::filesystem::path ca_file_;
};

}  // namespace kestrino::test
