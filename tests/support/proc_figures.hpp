// Figures of a process and of the machine read from /proc, for the tests and benchmarks that run
// the whole hub.
#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <sys/types.h>

namespace kestrino::test {

// A "Key:" line of /proc/<pid>/status in KiB (VmRSS:, VmHWM:), or -1.
inline long status_kib(pid_t pid, const std::string& key) {
    std::ifstream in{"/proc/" + std::to_string(pid) + "/status"};
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::stol(line.substr(key.size()));
    return -1;
}

// Minor page faults of this process so far (the tenth field of /proc/self/stat), or -1.
inline long minor_faults() {
    std::ifstream in{"/proc/self/stat"};
    std::string stat{std::istreambuf_iterator<char>{in}, {}};
    const auto fields = stat.rfind(')');  // the command name before it may hold spaces
    if (fields == std::string::npos) return -1;
    std::istringstream rest{stat.substr(fields + 1)};
    std::string skipped;
    for (int i = 3; i < 10; ++i) rest >> skipped;  // state .. flags
    long faults = -1;
    rest >> faults;
    return faults;
}

// The cores this process may run on, as taskset names them ("0-1,4"), or "" when unknown.
inline std::string allowed_cores() {
    std::ifstream in{"/proc/self/status"};
    const std::string key = "Cpus_allowed_list:";
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return line.substr(line.find_first_not_of(" \t", key.size()));
    return {};
}

// How many cores a list of cores ("0-1,4") names: 3.
inline unsigned core_count(const std::string& list) {
    unsigned count = 0;
    std::istringstream in{list};
    for (std::string range; std::getline(in, range, ',');) {
        const auto dash = range.find('-');
        if (dash == std::string::npos) {
            ++count;
        } else {
            count += std::stoul(range.substr(dash + 1)) - std::stoul(range.substr(0, dash)) + 1;
        }
    }
    return count;
}

// The machine's load averages over 1, 5 and 15 minutes.
inline std::string load_average() {
    std::ifstream in{"/proc/loadavg"};
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace kestrino::test
