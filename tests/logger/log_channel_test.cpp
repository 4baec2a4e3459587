/*
 * Exercises the bounded queue that carries finished log lines to a receiver, then the two layers
 * that feed it: log_channel_write, which replaces invalid UTF-8, and the sink, which formats a
 * record first. The tests finish sending before they take anything, so the results do not depend
 * on timing even with four sending threads.
 */
#include "logger/log_channel.hpp"

#include "logger/channel_sink.hpp"
#include "logger/line_formatter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace kestrino::logger {
namespace {

using Lines = std::vector<std::string>;

TEST(LogChannel, DeliversLinesInOrder) {
    auto [tx, rx] = make_log_channel();
    // A copied sender feeds the same queue, and a const one can still send.
    const LogLineSender copy = tx;
    tx.send("a\n");
    copy.send("b\n");
    EXPECT_EQ(rx.try_receive(), "a\n");
    EXPECT_EQ(rx.try_receive(), "b\n");
    EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(LogChannel, TakesAtMostTheAskedNumber) {
    auto [tx, rx] = make_log_channel();
    for (const char* l : {"1", "2", "3"}) tx.send(l);
    EXPECT_EQ(rx.take(2), (Lines{"1", "2"}));
    // Asking for more than is queued gives what is there; on an empty queue that is an empty list,
    // not a wait.
    EXPECT_EQ(rx.take(16), (Lines{"3"}));
    EXPECT_EQ(rx.take(16), Lines{});
}

TEST(LogChannel, AFullQueueDropsItsOldestLines) {
    auto [tx, rx] = make_log_channel(3);
    // With room for three, sending "4" pushes out "1" and sending "5" pushes out "2". The newest
    // lines survive.
    for (const char* l : {"1", "2", "3", "4", "5"}) tx.send(l);
    EXPECT_EQ(rx.take(10), (Lines{"3", "4", "5"}));
}

TEST(LogChannel, HoldsTenThousandLinesByDefault) {
    auto [tx, rx] = make_log_channel();
    // Numbers 0 to 10000 are 10,001 lines, one more than fits, so just "0" is lost.
    for (int i = 0; i < 10'001; ++i) tx.send(std::to_string(i));
    const auto lines = rx.take(20'000);
    ASSERT_EQ(lines.size(), kLogChannelCapacity);
    EXPECT_EQ(lines.front(), "1");
    EXPECT_EQ(lines.back(), "10000");
}

TEST(LogChannel, SendingAfterTheReceiverIsGoneIsIgnored) {
    auto [tx, rx] = make_log_channel();
    { const LogLineReceiver gone = std::move(rx); }
    tx.send("nobody listens\n");
    EXPECT_EQ(rx.try_receive(), std::nullopt);  // the moved-from end holds nothing
}

TEST(LogChannel, TakesLinesFromManyThreads) {
    auto [tx, rx] = make_log_channel();
    // Each thread sends through its own copy of the sender. Four times 500 lines is 2000, well
    // below the capacity, so a smaller count would mean lines lost between threads and not dropped
    // for space.
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([tx = tx] {
            for (int i = 0; i < 500; ++i) tx.send("line\n");
        });
    for (auto& s : senders) s.join();
    EXPECT_EQ(rx.take(5000).size(), 2000U);
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    std::string text;
};

// EF BF BD is the replacement character U+FFFD. The cut-off E2 82 is a valid beginning and gives
// one replacement, while in ED A0 80 the second byte cannot follow the first, so each of the three
// bytes gives its own. In C3 followed by "(" the bracket is kept, since it starts a new character.
const Utf8Case kUtf8[] = {
    {"valid_kept", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7"},
    {"stray_byte", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
    {"bad_trail_keeps_next_char", "\xC3(", "\xEF\xBF\xBD("},
    {"truncated_at_end", "end \xE2\x82", "end \xEF\xBF\xBD"},
    {"overlong_slash", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"above_unicode", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
};

class ChannelWrite : public testing::TestWithParam<Utf8Case> {};

TEST_P(ChannelWrite, ReplacesInvalidUtf8) {
    auto [tx, rx] = make_log_channel();
    log_channel_write(tx, GetParam().bytes);
    EXPECT_EQ(rx.try_receive(), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Logger, ChannelWrite, testing::ValuesIn(kUtf8),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST(LogChannelSink, SendsTheWholeFormattedLine) {
    using namespace std::chrono;
    auto [tx, rx] = make_log_channel();
    LogChannelSink sink{tx, std::make_unique<LineFormatter>(Colour::none, 0s)};
    const auto t = sys_days{2025y / 3 / 4} + 9h;
    sink.log(spdlog::details::log_msg{t, {}, "kestrino::test", spdlog::level::warn, "file \xFF.png"});
    // Were this queued as an empty line, take() below would return two elements.
    log_channel_write(tx, "");  // nothing to send
    EXPECT_EQ(rx.take(10), Lines{"|2025-03-04 09:00:00|  WARN file \xEF\xBF\xBD.png\n"});
}

}  // namespace
}  // namespace kestrino::logger
