#pragma once

// What a test does when the test bed it needs cannot start here (network namespaces, a display,
// a broker, a browser, root): it skips, so that CTest reports it as skipped and not as passed. A
// CI run (CI=true) must run every test, so there a test bed that cannot start is a fault of the
// machine or of the bed, and the test fails with the reason.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace kestrino::test {

inline bool ci_run() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view{ci} == "true";
}

}  // namespace kestrino::test

// Skips the current test, or fails it under CI=true, with `why` (anything that streams into a
// gtest message). Returns from the calling function as GTEST_SKIP does.
#define KESTRINO_BED_UNAVAILABLE(why)                                                       \
    do {                                                                                   \
        if (::kestrino::test::ci_run()) {                                                  \
            GTEST_FAIL() << "CI=true runs every test, but this one cannot run: " << why; \
        } else {                                                                           \
            GTEST_SKIP() << why;                                                           \
        }                                                                                  \
    } while (false)
