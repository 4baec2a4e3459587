// Loopback addresses of this test process, for tests that bind fixed ports on the machine's own
// loopback interface: tests run as parallel processes, and each process gets addresses of its own.
#pragma once

#include <unistd.h>

#include <string>

namespace kestrino::testbed {

// The n-th (0 to 3) loopback address of this process: 127.x.y.z spelling out the process id.
inline std::string loopback_address(unsigned n) {
    const auto pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(((pid >> 16) & 63U) | ((n & 3U) << 6)) + "." +
           std::to_string((pid >> 8) & 255U) + "." + std::to_string(pid & 255U);
}

}  // namespace kestrino::testbed
