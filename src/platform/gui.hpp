#pragma once

#include "util/error.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace kestrino::platform {

// The desktop toolkit (GTK 3 on X11) brought up on the calling thread, which from then on is the
// one thread that may make, use and destroy windows, dialogs and tray icons.
class GuiThread {
public:
    // Brings the toolkit up and takes the default main context for this thread. Fails with "Failed
    // to initialize GTK" without a display, or "Failed to acquire default main context" when
    // another thread holds it.
    static util::Result<std::unique_ptr<GuiThread>> start();

    // Hands what is still pending (windows and icons going away) to the display server, so that
    // they go at once rather than when the process ends, and gives the main context back.
    ~GuiThread();
    GuiThread(const GuiThread&) = delete;
    GuiThread& operator=(const GuiThread&) = delete;

    // Runs the main loop, calling `tick` every `every`, until `tick` returns false or throws.
    void run(std::chrono::milliseconds every, std::function<bool()> tick);

private:
    GuiThread() = default;
};

}  // namespace kestrino::platform
