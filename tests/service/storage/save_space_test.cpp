/*
 * Checks which reservations SaveSpace grants when a volume runs low. The measure is a lambda
 * returning fixed figures, so no real volume is touched and each case is exact. A table drives the
 * arithmetic through the parameterised test: fresh free bytes, less those held by other
 * reservations, less those asked for, must stay strictly above the limit. A separate test covers
 * how long a reservation holds its bytes, and the mode that skips the check.
 */
#include "service/storage/save_space.hpp"

#include "support/capturing_logger.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <vector>

namespace kestrino::service::storage {
namespace {

// A volume of 10,000,000 bytes: its limit is 1,000,000 free bytes.
constexpr std::uint64_t kTotal = 10'000'000;
constexpr std::uint64_t kLimit = 1'000'000;

struct Room {
    const char* name;
    // Takes precedence over status_free when present; the two differ in some rows to show which
    // figure decided.
    std::optional<std::uint64_t> measured;  // free bytes; none: the measure fails
    std::uint64_t status_free;              // free bytes of the last status
    std::uint64_t others;                   // bytes reserved by saves still writing
    std::uint64_t bytes;
    bool fits;
};

class SaveSpaceRoom : public testing::TestWithParam<Room> {};

TEST_P(SaveSpaceRoom, ReservesOnlyWhatStaysAboveTheLimit) {
    const auto& c = GetParam();
    // The flag is true when free space is at or below the limit, so true means there is no room.
    // With 1,500,000 free, occupied is 8,500,000 and the flag is false.
    const StorageServiceStatus status{.total_space = kTotal,
                                      .min_required_space = kLimit,
                                      .occupied_space = kTotal - c.status_free,
                                      .is_above_safety_limit = c.status_free <= kLimit};
    auto space = std::make_shared<SaveSpace>("/mnt", StorageCheck::enforce, status,
                                             [&](const std::filesystem::path& at) -> util::Result<platform::Volume> {
                                                 if (!c.measured) return util::Error{"gone"};
                                                 return platform::Volume{at, kTotal, *c.measured};
                                             });
    std::ostringstream text;
    auto log = kestrino::test::capturing_logger(text, "storage");
    // Lives to the end of the test, so its bytes still count when the reservation under test is
    // asked for.
    std::optional<SaveSpace::Reservation> other;
    // This one must fit by itself, or value() fails: 3,000,000 - 1,500,000 leaves 1,500,000, above
    // the limit.
    if (c.others > 0) other.emplace(space->reserve(c.others, *log).value());

    EXPECT_EQ(space->reserve(c.bytes, *log).has_value(), c.fits);
    EXPECT_EQ(text.str(), c.fits ? "" : "warning Storage safety limit reached. Disabled image saving\n");
    if (c.measured) {
        // Reserved bytes are not part of the figure: with 3,000,000 measured and 1,500,000 held by
        // others, occupied is 7,000,000. It is updated even when the reservation is refused.
        EXPECT_EQ(space->status().occupied_space, kTotal - *c.measured);  // the fresh figure
    }
}

const Room kRooms[] = {
    {"roomy", 5'000'000, 5'000'000, 0, 1'000'000, true},
    {"last_byte_above_the_limit", 2'000'001, 2'000'001, 0, 1'000'000, true},
    {"reaching_the_limit_exactly", 2'000'000, 2'000'000, 0, 1'000'000, false},
    {"at_the_limit", kLimit, kLimit, 0, 1, false},
    {"beyond_it", 10, 10, 0, 1, false},
    // What the last status said does not count: a fast device fills the volume in between.
    {"full_since_the_last_status", 1'500'000, 9'000'000, 0, 1'000'000, false},
    {"freed_since_the_last_status", 9'000'000, 1'500'000, 0, 1'000'000, true},
    // Saves still writing have taken their bytes although the volume does not show them yet.
    {"room_taken_by_saves_still_writing", 3'000'000, 3'000'000, 1'500'000, 1'000'000, false},
    {"room_left_beside_them", 3'000'000, 3'000'000, 500'000, 1'000'000, true},
    {"unmeasured_uses_the_last_status", std::nullopt, 1'500'000, 0, 1'000'000, false},
    {"unmeasured_and_roomy", std::nullopt, 5'000'000, 0, 1'000'000, true},
};

INSTANTIATE_TEST_SUITE_P(SaveSpace, SaveSpaceRoom, testing::ValuesIn(kRooms),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(SaveSpace, EndedReservationGivesItsBytesBackAndSkippingRefusesAll) {
    std::ostringstream text;
    auto log = kestrino::test::capturing_logger(text, "storage");
    const auto measure = [](const std::filesystem::path& at) -> util::Result<platform::Volume> {
        return platform::Volume{at, kTotal, 3'000'000};
    };
    auto space = std::make_shared<SaveSpace>("/mnt", StorageCheck::enforce, StorageServiceStatus{}, measure);
    {
        auto first = space->reserve(1'500'000, *log);
        ASSERT_TRUE(first);
        // The first reservation is still held, so 3,000,000 - 1,500,000 - 1,500,000 leaves
        // nothing.
        EXPECT_FALSE(space->reserve(1'500'000, *log));
    }
    // The measure still reports 3,000,000 free, so only the end of the first reservation can have
    // made room.
    EXPECT_TRUE(space->reserve(1'500'000, *log));

    auto skipped = std::make_shared<SaveSpace>("/mnt", StorageCheck::skip, StorageServiceStatus{}, measure);
    // Even one byte is refused, although the measure would report plenty of room.
    EXPECT_FALSE(skipped->reserve(1, *log));
    EXPECT_TRUE(skipped->status().is_above_safety_limit);
}

}  // namespace
}  // namespace kestrino::service::storage
