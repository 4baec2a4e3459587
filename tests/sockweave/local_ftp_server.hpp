/*
 * Runs an FTP server as a child process that lives as long as one object. The constructor starts
 * Python with a script given on the command line, then waits on a pipe for the port number. Once
 * it returns, port() and url() can be used. The destructor ends the child and collects its exit
 * status.
 */
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

extern char** environ;

namespace sockweave_test {

// A real FTP server (Debian's pyftpdlib) on 127.0.0.1, serving `root` to one user with every
// right. It picks a free port itself and reports it on its standard output.
class LocalFtpServer {
public:
    static constexpr const char* kUser = "kestrino";
    static constexpr const char* kPassword = "test-only";

    explicit LocalFtpServer(const std::filesystem::path& root) {
        int pipe_ends[2];
        // Close-on-exec keeps both pipe ends out of the child; the copy made on its standard
        // output lacks that flag and stays open.
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);

        const std::string root_text = root.string();
        const char* argv[] = {"/usr/bin/python3", "-c", kScript, root_text.c_str(), kUser, kPassword,
                              nullptr};
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr,
                                        const_cast<char* const*>(argv), environ);
        // The parent's write end must be closed before the read below, or a child that died would
        // never cause an end of file.
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_ends[1]);
        if (spawned != 0) {
            ::close(pipe_ends[0]);
            throw std::runtime_error("cannot start " + std::string{argv[0]});
        }

        // Blocks until the server listens; end of file means it died first.
        std::string line;
        char c = 0;
        while (::read(pipe_ends[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(pipe_ends[0]);
        if (line.empty()) {
            // No destructor runs when a constructor throws, so the child is ended here.
            stop();
            throw std::runtime_error("the FTP server did not start (is python3-pyftpdlib installed?)");
        }
        port_ = static_cast<std::uint16_t>(std::stoi(line));
    }

    ~LocalFtpServer() { stop(); }
    // A copy would signal and wait for the same process again.
    LocalFtpServer(const LocalFtpServer&) = delete;
    LocalFtpServer& operator=(const LocalFtpServer&) = delete;

    std::uint16_t port() const { return port_; }

    // The URL of a path below the served root, with the credentials in it.
    std::string url(const std::string& path) const {
        return "ftp://" + std::string{kUser} + ":" + kPassword + "@127.0.0.1:" +
               std::to_string(port_) + "/" + path;
    }

private:
    void stop() {
        // The check matters because kill() with 0 would signal the caller's whole process group.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = 0;
    }

    // With -c, sys.argv[0] is "-c", so the root, user and password are arguments 1 to 3. The flush
    // is needed because Python buffers output to a pipe.
    static constexpr const char* kScript = R"(
import logging, sys
logging.getLogger('pyftpdlib').addHandler(logging.NullHandler())
logging.getLogger('pyftpdlib').setLevel(logging.CRITICAL)
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
authorizer = DummyAuthorizer()
authorizer.add_user(sys.argv[2], sys.argv[3], sys.argv[1], perm='elradfmwMT')
handler = FTPHandler
handler.authorizer = authorizer
server = FTPServer(('127.0.0.1', 0), handler)
print(server.address[1], flush=True)
server.serve_forever(handle_exit=False)
)";

    pid_t pid_ = 0;
    std::uint16_t port_ = 0;
};

}  // namespace sockweave_test
