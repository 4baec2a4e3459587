#include "service/web/connection_slots.hpp"

#include <gtest/gtest.h>

#include <array>

namespace kestrino::service::web {
namespace {

// Three slots, of which sessions may take two.
class ConnectionSlotsTest : public testing::Test {
protected:
    ConnectionSlots slots_{3, 1, [] {}};
    std::array<bool, 4> evicted_{};
    // Slot `i` waits on its client from now on.
    void wait(ConnectionSlots::Slot& slot, std::size_t i) {
        slot.begin_wait([this, i] { evicted_[i] = true; });
    }
};

TEST_F(ConnectionSlotsTest, WhenAllAreHeldTheConnectionLongestWithoutProgressGivesWay) {
    auto a = slots_.admit();
    auto b = slots_.admit();
    auto c = slots_.admit();
    wait(a, 0);
    wait(b, 1);
    wait(c, 2);
    a.progressed();  // a piece of body, say: b has now waited longest without any
    auto d = slots_.admit();
    ASSERT_TRUE(d);
    EXPECT_EQ(evicted_, (std::array<bool, 4>{false, true, false, false}));
    EXPECT_FALSE(b.end_wait());  // b must end without serving
    EXPECT_TRUE(a.end_wait());
    EXPECT_EQ(slots_.open(), 4u);  // b still ends its own way
}

TEST_F(ConnectionSlotsTest, ConnectionsBeingServedAndSessionsKeepTheirSlots) {
    auto session = slots_.admit();
    ASSERT_TRUE(session.become_session());
    auto served = slots_.admit();
    wait(served, 1);
    ASSERT_TRUE(served.end_wait());  // its request is being served now
    auto waiting = slots_.admit();
    wait(waiting, 2);
    auto newcomer = slots_.admit();
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(evicted_, (std::array<bool, 4>{false, false, true, false}));
    EXPECT_FALSE(slots_.admit()) << "every holder is busy: a newcomer waits";
}

// A newcomer refused because every holder was still busy waits for word of a change: a holder that
// starts waiting on its client is one, not only a slot given back. Otherwise connections that had
// not yet begun to read their heads when the newcomer came keep it out until one of them ends.
TEST(ConnectionSlotsChange, AHolderThatBeginsToWaitIsWordForARefusedNewcomer) {
    int changes = 0;
    ConnectionSlots slots{2, 1, [&changes] { ++changes; }};
    auto a = slots.admit();
    auto b = slots.admit();
    ASSERT_FALSE(slots.admit()) << "neither waits on its client yet";
    a.begin_wait([] {});
    EXPECT_EQ(changes, 1);
    auto c = slots.admit();
    EXPECT_TRUE(c) << "a now gives way";
    // With nobody refused, waiting is no news.
    b.begin_wait([] {});
    EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace kestrino::service::web
