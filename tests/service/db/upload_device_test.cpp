/*
 * Checks the per-device upload rows in the database and the parser for the times stored in them.
 * The tests write through the image and device queries, then read the rows back singly, as a full
 * list or as the unsent list. Message counts follow the stored images and their status, while the
 * exchange time moves only on a touch. Raw SQL puts in stamps that a touch made now would not
 * write.
 */
#include "service/db/upload_device.hpp"

#include "db_fixture.hpp"
#include "service/db/image_queries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace kestrino::service::db {
namespace {

using namespace std::chrono;
using test::DbTest;
using testing::ElementsAre;

TEST_F(DbTest, TouchCreatesACountlessRowThatImagesThenCount) {
    EXPECT_EQ(upload_device_get(*db_, "A", "1").value(), std::nullopt);
    upload_device_touch_exchange(*db_, "A", "1").value();
    auto row = upload_device_get(*db_, "A", "1").value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->message_count, 0u);
    EXPECT_FALSE(row->last_image_received_by_kestrino);
    ASSERT_TRUE(row->last_data_exchanged_with_tesselo);
    // The difference is taken as an absolute value, so a stamp slightly before or after this
    // clock's reading passes.
    EXPECT_LT(abs(row->last_data_exchanged_with_tesselo->instant() - system_clock::now()), minutes{1});

    // An older stamp makes the renewal visible.
    exec("UPDATE upload_device SET last_data_exchanged_with_tesselo = '2020-01-01 00:00:00'");
    // Storing an image raises the count and sets the image time but leaves the exchange time at
    // 2020.
    image_data_insert(*db_, test::sample_image("A", "1")).value();
    row = upload_device_get(*db_, "A", "1").value();
    EXPECT_EQ(row->message_count, 1u);
    EXPECT_TRUE(row->last_image_received_by_kestrino);
    EXPECT_EQ(row->last_data_exchanged_with_tesselo->instant(), sys_days{2020y / 1 / 1});

    upload_device_touch_exchange(*db_, "A", "1").value();
    row = upload_device_get(*db_, "A", "1").value();
    EXPECT_EQ(row->message_count, 1u);
    // The bound lies between the planted 2020 stamp and the present, so it passes only if the
    // touch renewed the stamp.
    EXPECT_GT(row->last_data_exchanged_with_tesselo->instant(), sys_days{2021y / 1 / 1});
}

TEST_F(DbTest, ListsAreOrderedAndUnsentLeavesOutEmptyCounts) {
    image_data_insert(*db_, test::sample_image("B", "1", 1)).value();
    image_data_insert(*db_, test::sample_image("A", "2", 2)).value();
    image_data_insert(*db_, test::sample_image("A", "10", 3)).value();
    upload_device_touch_exchange(*db_, "0", "0").value();
    // Id 1 belongs to B_1's only image; marking it Ready brings that device's count down to 0.
    const std::uint64_t first[] = {1};
    image_data_update_status(*db_, first, ImageDataStatus::Ready).value();  // delete-after-upload

    std::vector<std::string> all, unsent;
    for (const auto& row : upload_device_get_all(*db_).value())
        all.push_back(row.article_number + "_" + row.serial_number);
    for (const auto& row : upload_device_get_unsent(*db_).value())
        unsent.push_back(row.article_number + "_" + row.serial_number);
    // Serial numbers sort as text, so "10" comes before "2". The touched row 0_0 and the emptied
    // B_1 still appear here, but not among the unsent.
    EXPECT_THAT(all, ElementsAre("0_0", "A_10", "A_2", "B_1"));
    EXPECT_THAT(unsent, ElementsAre("A_10", "A_2"));
    EXPECT_EQ(upload_device_get(*db_, "B", "1").value()->message_count, 0u);
}

TEST_F(DbTest, StoredTimeOfAnotherTypeFailsTheRead) {
    upload_device_touch_exchange(*db_, "A", "1").value();
    exec("UPDATE upload_device SET last_data_exchanged_with_tesselo = 1700000000");
    const auto all = upload_device_get_all(*db_);
    ASSERT_FALSE(all) << "an integer time was read";
    // One unreadable time fails the whole list; the row is not skipped.
    EXPECT_THAT(all.error().chain(), testing::StartsWith("Failed to get all upload devices: "));
    EXPECT_EQ(all.error().kind(), util::ErrorKind::io);
}

struct TimeCase {
    const char* text;
    std::optional<sys_time<nanoseconds>> instant;
};

TEST(StoredTime, ReadsTheFormsSQLiteAndOthersWrite) {
    // Times without an offset count as UTC. An offset is taken away: 15:05:09.5 at +02:00 gives
    // 13:05:09.5, and 12:35:09 at -00:30 gives 13:05:09.
    const auto base = sys_days{2024y / 2 / 29} + 13h + 5min + 9s;
    const TimeCase cases[] = {
        {"2024-02-29 13:05:09", base},
        {"2024-02-29T13:05:09", base},
        {"2024-02-29 13:05:09.25", base + 250ms},
        {"2024-02-29T15:05:09.5+02:00", base + 500ms},
        {"2024-02-29 12:35:09-00:30", base},
        {"2024-02-29T13:05:09Z", base},
        {"2024-02-29", std::nullopt},
        {"2024-02-30 13:05:09", std::nullopt},
        {"2024-02-29 13:05:09 ", std::nullopt},
        {"2024-02-29 13:05:09+2", std::nullopt},
        {"1700000000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_stored_time(c.text);
        // A failed parse becomes nullopt, so accepted and refused texts share one comparison.
        const auto instant = parsed ? std::optional{parsed->instant()} : std::nullopt;
        EXPECT_EQ(instant, c.instant) << c.text;
    }
}

}  // namespace
}  // namespace kestrino::service::db
