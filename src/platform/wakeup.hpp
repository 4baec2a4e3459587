#pragma once

#include "platform/fs.hpp"
#include "util/error.hpp"

namespace kestrino::platform {

// A descriptor that a blocking loop polls beside its own (poll, zmq_poll) so that another thread
// can wake it at once: signal() makes it readable for good (the loop is meant to end).
class Wakeup {
public:
    // Error: the system's, when it has no descriptor left.
    static util::Result<Wakeup> create();

    int fd() const noexcept { return fd_.get(); }
    // From any thread, also from a std::stop_callback; never blocks.
    void signal() const noexcept;

private:
    explicit Wakeup(UniqueFd fd) : fd_{std::move(fd)} {}

    UniqueFd fd_;
};

}  // namespace kestrino::platform
