// A private X display for the tests, Xvfb with an XEmbed tray host (trayer) on it, and a private
// session bus, started once for the test program and stopped at its end; and a minimal
// StatusNotifierWatcher that a test starts on that bus.
#pragma once

#include "support/eventually.hpp"

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

// Xlib's display, declared here so that its macros stay out of the tests.
struct _XDisplay;

namespace kestrino::test {

struct ScreenRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

class XDisplay {
public:
    // Starts Xvfb and waits until it takes clients; then the tray host, waiting until it owns the
    // tray selection. `why_not()` tells what failed.
    XDisplay();
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    const std::optional<std::string>& why_not() const { return why_not_; }
    const std::string& name() const { return name_; }

    // The screen area of the icon a tray host has embedded, if any.
    std::optional<ScreenRect> embedded_icon();
    // Runs xdotool with these arguments on this display; its standard output.
    std::string xdotool(const std::vector<std::string>& args);

private:
    bool tray_owned();

    std::optional<std::string> why_not_;
    std::string name_;
    pid_t xvfb_ = -1;
    pid_t tray_ = -1;
    _XDisplay* display_ = nullptr;
};

// A private session bus (dbus-daemon). `why_not()` tells what failed.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    const std::optional<std::string>& why_not() const { return why_not_; }
    const std::string& address() const { return address_; }

private:
    std::optional<std::string> why_not_;
    std::string address_;
    pid_t daemon_ = -1;
};

// The watcher of status notifier items (a small program on Debian's Python, which has the GObject
// bindings) on the bus that DBUS_SESSION_BUS_ADDRESS names.
class StatusNotifierWatcher {
public:
    StatusNotifierWatcher();
    ~StatusNotifierWatcher();
    StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
    StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

private:
    pid_t watcher_ = -1;
};

}  // namespace kestrino::test
