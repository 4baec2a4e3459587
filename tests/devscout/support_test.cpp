/*
 * Checks generated request ids, and the path of a log call through the p7 sink: formatted and
 * captured, dropped when the sink is empty, or written to a standard stream by the default one.
 * The sink is shared state, so a test that replaces it has to put the old one back.
 */
#include "p7_capture.hpp"
#include "request_id.hpp"

#include <devscout/p7.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace ds {
namespace {

TEST(RequestId, IsARandomVersion4UuidInCanonicalLowerCase) {
    // The literal 4 fixes the version digit and [89ab] the variant digit; regex_match must cover
    // the whole id.
    const std::regex canonical{
        "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"};
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const auto id = new_request_id();
        EXPECT_TRUE(std::regex_match(id, canonical)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100U);
}

TEST(P7, DeliverFormatsPrintfStyleIntoTheSink) {
    const test::P7Capture log;
    EXPECT_TRUE(p7::deliver(p7::log_level::trace, 42, "device_protocol", "f",
                            "Sent %d bytes to: %s:%d", 67, "255.255.255.255", 33001));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].message, "Sent 67 bytes to: 255.255.255.255:33001");
    EXPECT_EQ(lines[0].level, p7::log_level::trace);
}

TEST(P7, EmptySinkDiscardsAndTheDefaultWritesALine) {
    auto previous = p7::set_sink({});
    EXPECT_FALSE(p7::deliver(p7::log_level::info, 1, "file", "function", "dropped"));

    p7::set_sink(p7::default_sink);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(p7::deliver(p7::log_level::debug, 7, "device_protocol", "fn", "%s", "hello"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "DEBUG device_protocol:7 fn: hello\n");
    // Errors go to stderr while the debug line above went to stdout, hence the two separate
    // captures.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(p7::deliver(p7::log_level::error, 8, "f", "g", "bad"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR f:8 g: bad\n");
    p7::set_sink(std::move(previous));
}

}  // namespace
}  // namespace ds
