/*
 * Starts helper programs as child processes and speaks to them over pipes, Xlib and a shell. Xvfb
 * and dbus-daemon each write one line to an inherited pipe, and reading that line is also the wait
 * for them to be ready. A constructor that fails notes the reason in why_not_ and returns early,
 * leaving later members at defaults that the destructors accept. The other XDisplay methods need
 * the connection the constructor opened.
 */
#include "service/tray/x_display.hpp"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrino::test {

namespace {

// Returns the child's pid, or -1 when fork fails, which stop() ignores. A failed exec shows only
// as exit status 127, so callers notice it by an empty pipe or a wait that runs out.
pid_t spawn(const std::vector<std::string>& argv, const std::string& display, int keep_fd = -1) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // A stray copy of a pipe's write end in a child would keep the parent's read from seeing end
    // of file. keep_fd stays open under the same number, because argv names it.
    for (int fd = 3; fd < 1024; ++fd)
        if (fd != keep_fd) ::close(fd);
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// The guard matters: kill() with 0 or -1 signals a whole group of processes. Waiting reaps the
// child, and the reset to -1 makes a second call harmless.
void stop(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
}

// Xlib's default handler ends the program. A window may vanish between being listed and being
// queried; with this handler the query just reports failure.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

XDisplay::XDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) {
        why_not_ = "pipe failed";
        return;
    }
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
                  "", fds[1]);
    ::close(fds[1]);
    // The parent's own write end is closed by now, so a child that dies gives end of file and an
    // empty number. A line of 99 makes the name :99.
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
        why_not_ = "Xvfb did not start";
        return;
    }
    name_ = ":" + number;
    display_ = XOpenDisplay(name_.c_str());
    if (display_ == nullptr) {
        why_not_ = "cannot open " + name_;
        return;
    }
    XSetErrorHandler(ignore_x_errors);
    tray_ = spawn({"trayer", "--edge", "bottom", "--align", "left", "--widthtype", "request", "--height", "32",
                   "--SetDockType", "false", "--SetPartialStrut", "false", "--expand", "true"},
                  name_);
    if (!eventually([this] { return tray_owned(); })) why_not_ = "the tray host did not take the tray selection";
}

XDisplay::~XDisplay() {
    // The server goes last: closing a connection whose server is gone would make Xlib exit the
    // program.
    stop(tray_);
    if (display_ != nullptr) XCloseDisplay(display_);
    stop(xvfb_);
}

bool XDisplay::tray_owned() {
    const Atom selection = XInternAtom(display_, "_NET_SYSTEM_TRAY_S0", False);
    return XGetSelectionOwner(display_, selection) != None;
}

// Walks the window tree from the root with an explicit stack and returns the first viewable window
// below the top level that carries _XEMBED_INFO.
std::optional<ScreenRect> XDisplay::embedded_icon() {
    const Atom xembed = XInternAtom(display_, "_XEMBED_INFO", False);
    const Window root = DefaultRootWindow(display_);
    std::vector<Window> pending{root};
    while (!pending.empty()) {
        const Window w = pending.back();
        pending.pop_back();
        Window root_return = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (XQueryTree(display_, w, &root_return, &parent, &children, &count) == 0) continue;
        for (unsigned i = 0; i < count; ++i) pending.push_back(children[i]);
        if (children != nullptr) XFree(children);
        // An icon not yet embedded is still a child of the root, so top-level windows don't count;
        // their children are already on the stack.
        if (w == root || parent == root) continue;

        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, w, xembed, 0, 2, False, AnyPropertyType, &type, &format, &items, &after,
                               &data) != Success)
            continue;
        if (data != nullptr) XFree(data);
        if (type == None) continue;
        XWindowAttributes attrs;
        if (XGetWindowAttributes(display_, w, &attrs) == 0 || attrs.map_state != IsViewable) continue;
        int x = 0;
        int y = 0;
        Window child = 0;
        // A window's own attributes give its position relative to its parent, so its origin is
        // translated to the root's coordinates.
        XTranslateCoordinates(display_, w, root, 0, 0, &x, &y, &child);
        return ScreenRect{x, y, attrs.width, attrs.height};
    }
    return std::nullopt;
}

std::string XDisplay::xdotool(const std::vector<std::string>& args) {
    std::string command = "DISPLAY=" + name_ + " xdotool";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buf{};
        while (std::fgets(buf.data(), buf.size(), p) != nullptr) out += buf.data();
        ::pclose(p);
    }
    return out;
}

SessionBus::SessionBus() {
    int fds[2];
    if (::pipe(fds) != 0) {
        why_not_ = "pipe failed";
        return;
    }
    // With --nofork the daemon remains the process spawned here, so stop() reaches it.
    daemon_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(fds[1])}, "",
                    fds[1]);
    ::close(fds[1]);
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    ::close(fds[0]);
    if (address_.empty()) why_not_ = "dbus-daemon did not start";
}

SessionBus::~SessionBus() { stop(daemon_); }

// The child inherits the environment as it is now, so the bus address must be set before. Nothing
// here waits for the watcher to appear on the bus.
StatusNotifierWatcher::StatusNotifierWatcher() : watcher_{spawn({"/usr/bin/python3", KESTRINO_SNI_WATCHER}, "")} {}

StatusNotifierWatcher::~StatusNotifierWatcher() { stop(watcher_); }

}  // namespace kestrino::test
