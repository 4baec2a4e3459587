/*
 * Runs the image statements against small databases and compares the answers with a plain SQL
 * query or with ids worked out by hand. Rows added with image_data_insert to an empty table are
 * numbered from 1 in the order of insertion, which lets a test name them by id. Paging is checked
 * over gaps, over many ranges of 4096 ids and past the limits of the signed type. The remaining
 * tests cover selection for upload, status changes and deletions, where the calls hand back the
 * files that the removed rows named.
 */
#include "service/db/image_queries.hpp"

#include "db_fixture.hpp"
#include "service/db/upload_device.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace kestrino::service::db {
namespace {

using test::DbTest;
using test::sample_image;
using test::uuid_of;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::StartsWith;

std::vector<std::uint64_t> ids_of(const std::vector<ImageData>& rows) {
    std::vector<std::uint64_t> ids;
    for (const auto& row : rows) ids.push_back(row.id);
    return ids;
}

class ImagePageTest : public DbTest {
protected:
    // 20 rows with gaps in their ids (deleted rows), so that no page can be found by arithmetic.
    ImagePageTest() {
        for (std::uint8_t n = 1; n <= 26; ++n) image_data_insert(*db_, sample_image("A", "1", n)).value();
        // Ids 2, 3, 6 to 12 and 14 to 24 remain, so offset 2 is id 6. Gaps at the start, in the
        // middle and at the end shift the rows differently against their ids.
        exec("DELETE FROM image_data WHERE id IN (1, 4, 5, 13, 25, 26)");
    }

    // What the plain statement answers.
    std::vector<std::uint64_t> reference(std::int64_t offset, std::int64_t limit) {
        return db_->with_connection([&](Connection& conn) {
            auto stmt = conn.prepare("SELECT id FROM image_data ORDER BY id LIMIT :offset, :limit");
            Stmt query{conn.get(), stmt.get()};
            query.bind(":offset", offset).bind(":limit", limit);
            std::vector<std::uint64_t> ids;
            while (query.step()) ids.push_back(static_cast<std::uint64_t>(sqlite3_column_int64(stmt.get(), 0)));
            return ids;
        });
    }
};

TEST_F(ImagePageTest, EveryPageEqualsThePlainOffsetQuery) {
    // With 20 rows, offset 19 is the last row, 20 the first position past the end, and 21 and 22
    // lie further out.
    for (std::uint64_t offset = 0; offset <= 22; ++offset) {
        for (std::uint64_t limit : {0u, 1u, 3u, 20u, 50u}) {
            const auto page = image_data_select_page(*db_, offset, limit).value();
            EXPECT_EQ(page.total, 20u);
            EXPECT_EQ(ids_of(page.rows),
                      reference(static_cast<std::int64_t>(offset), static_cast<std::int64_t>(limit)))
                << "offset " << offset << " limit " << limit;
        }
    }
}

// Ids with gaps in many ranges of the counts, across the ends of ranges and of the 64-bit range,
// and whole ranges emptied: every page equals the plain statement's.
TEST_F(DbTest, PagesOfIdsAcrossManyRangesEqualThePlainOffsetQuery) {
    struct Case {
        const char* name;
        const char* ids;      // a SELECT of `value`
        const char* removed;  // the condition of a DELETE afterwards, if any
    };
    // Defines n as the numbers 1 to 20000, which reach into ranges 0 to 4 of 4096 ids each. It is
    // put before every SELECT, also those that do not use n.
    const char* const kRun = "WITH RECURSIVE n(value) AS (VALUES (1) UNION ALL SELECT value + 1 FROM n WHERE value < 20000) ";
    // Deleting 4096 to 12287 empties ranges 1 and 2 exactly, and id > 16383 empties range 4, so a
    // page has to step over ranges without rows. In the case of range ends, value 1 gives 4095 and
    // 4096, the last id of one range and the first of the next. The shift by 12 bits rounds down
    // for negative ids too: -4097 is in range -2, -4096 and -1 are in range -1, and 0 is in range
    // 0.
    const Case cases[] = {
        {"no rows", "SELECT 1 AS value WHERE 0", nullptr},
        {"one row", "SELECT 4096 AS value", nullptr},
        {"every seventh id missing", "SELECT value FROM n WHERE value % 7 != 0", nullptr},
        {"whole ranges deleted", "SELECT value FROM n", "id BETWEEN 4096 AND 12287 OR id % 1000 = 0 OR id > 16383"},
        {"the ends of ranges only", "SELECT value * 4096 + d.column1 AS value FROM n, (VALUES (-1), (0)) AS d WHERE value < 40",
         "id % 3 = 0"},
        {"ids at the ends of 64 bits",
         "SELECT column1 AS value FROM (VALUES (-9223372036854775807 - 1), (-4097), (-4096), (-1), (0), (1), (4095), "
         "(4096), (1099511627776), (9223372036854775806), (9223372036854775807))",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Deletes through the triggers, so the counts of the previous case have to be gone as well
        // when the next one is compared.
        exec("DELETE FROM image_data");
        test::insert_ids(*db_, std::string{kRun} + c.ids);
        if (c.removed != nullptr) exec(std::string{"DELETE FROM image_data WHERE "} + c.removed);
        test::expect_pages_as_plain(*db_);
    }
}

// The counts follow every change of the rows: the hub's own insertions and deletions, an id that
// moves to another range, a deletion outside the hub's statements.
TEST_F(DbTest, CountsFollowEveryChangeOfTheRows) {
    const std::uint64_t ready[] = {5001, 5002, 9001}, uploaded[] = {6001};
    // The steps build on each other: each one starts from the rows the one before has left, so
    // their order matters. Setting Ready deletes the three ids instead of marking them. Moving id
    // 101 to 20101 takes it from range 0 to range 4, so one count has to fall and another to rise.
    // The ids deleted by hand, 7000 to 8300, cross the boundary at 8192.
    const std::pair<const char*, std::function<void()>> steps[] = {
        {"inserted", [&] { for (std::uint8_t n = 1; n <= 3; ++n) image_data_insert(*db_, sample_image("B", "2", n)).value(); }},
        {"deleted as uploaded", [&] { image_data_update_status(*db_, ready, ImageDataStatus::Ready).value(); }},
        {"marked uploaded", [&] { image_data_update_status(*db_, uploaded, ImageDataStatus::Uploaded).value(); }},
        {"id moved", [&] { exec("UPDATE image_data SET id = id + 20000 WHERE id BETWEEN 100 AND 110 OR id = 4095"); }},
        {"deleted by device", [&] { image_data_delete_by_device(*db_, "B", "2").value(); }},
        {"deleted by hand", [&] { exec("DELETE FROM image_data WHERE id BETWEEN 7000 AND 8300"); }},
        {"all deleted", [&] { image_data_delete_all(*db_).value(); }},
        {"inserted after all were deleted", [&] { image_data_insert(*db_, sample_image("B", "2", 4)).value(); }},
    };
    test::insert_ids(*db_, "WITH RECURSIVE n(value) AS (VALUES (1) UNION ALL SELECT value + 1 FROM n WHERE "
                           "value < 10000) SELECT value FROM n WHERE value % 5 != 0");
    for (const auto& [name, step] : steps) {
        SCOPED_TRACE(name);
        step();
        test::expect_pages_as_plain(*db_);
    }
    // A range that has lost its last row keeps no count row with 0, so the single image left means
    // a single count.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_page_count"), 1);
}

TEST_F(DbTest, PageWithoutGapsStartsAtTheOffset) {
    for (std::uint8_t n = 1; n <= 10; ++n) image_data_insert(*db_, sample_image("A", "1", n)).value();
    EXPECT_THAT(ids_of(image_data_select_page(*db_, 0, 3).value().rows), ElementsAre(1, 2, 3));
    EXPECT_THAT(ids_of(image_data_select_page(*db_, 4, 3).value().rows), ElementsAre(5, 6, 7));
    EXPECT_THAT(ids_of(image_data_select_page(*db_, 8, 3).value().rows), ElementsAre(9, 10));
    // An offset equal to the number of rows is no error; it gives an empty page with the true
    // total.
    const auto past = image_data_select_page(*db_, 10, 3).value();
    EXPECT_THAT(past.rows, IsEmpty());
    EXPECT_EQ(past.total, 10u);
    // Uploaded rows are still listed and counted.
    exec("UPDATE image_data SET status = 2 WHERE id = 2");
    EXPECT_THAT(ids_of(image_data_select_page(*db_, 1, 1).value().rows), ElementsAre(2));
}

TEST_F(DbTest, PageBeyondSignedRangeFails) {
    // This is 2^63, the first value that does not fit SQLite's signed 64-bit integers. The 1 is
    // added after the conversion because the signed maximum would overflow.
    constexpr auto kTooLarge = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {{kTooLarge, 1}, {0, kTooLarge}};
    for (const auto& [offset, limit] : cases) {
        const auto page = image_data_select_page(*db_, offset, limit);
        ASSERT_FALSE(page) << "no failure for " << offset << ", " << limit;
        EXPECT_THAT(page.error().chain(), StartsWith("Failed to failed to select image data: "));
    }
    EXPECT_EQ(image_data_select_page(*db_, 0, 1).value().total, 0u);
}

TEST_F(DbTest, UploadSelectionMatchesDeviceKeysExactlyAsData) {
    image_data_insert(*db_, sample_image("O'1", "7", 1)).value();           // 1
    image_data_insert(*db_, sample_image("A", "1", 2)).value();             // 2
    image_data_insert(*db_, sample_image("O'1", "7", 3)).value();           // 3, later Uploaded
    image_data_insert(*db_, sample_image("O'1", "7", 4)).value();           // 4
    image_data_insert(*db_, sample_image("x') OR 1=1 --", "", 5)).value();  // 5
    image_data_insert(*db_, sample_image("O'1", "7", 6)).value();           // 6, later Deleted
    image_data_insert(*db_, sample_image("O'1", "7", 7)).value();           // 7
    const std::uint64_t uploaded[] = {3}, deleted[] = {6};
    image_data_update_status(*db_, uploaded, ImageDataStatus::Uploaded).value();
    image_data_update_status(*db_, deleted, ImageDataStatus::Deleted).value();

    const UploaderKey quoted[] = {{"O'1", "7"}};
    // Ids 3 and 6 belong to the device but are no longer Ready. The two numbers are the lowest id
    // to take and the largest number of rows: starting at 2 leaves out row 1, and a limit of 2
    // stops before row 7.
    EXPECT_THAT(ids_of(image_data_select_for_upload(*db_, quoted, 0, 8).value().rows), ElementsAre(1, 4, 7));
    EXPECT_THAT(ids_of(image_data_select_for_upload(*db_, quoted, 2, 8).value().rows), ElementsAre(4, 7));
    EXPECT_THAT(ids_of(image_data_select_for_upload(*db_, quoted, 0, 2).value().rows), ElementsAre(1, 4));

    // A key that would change a statement written by text matches only its own rows.
    const UploaderKey hostile[] = {{"x') OR 1=1 --", ""}};
    EXPECT_THAT(ids_of(image_data_select_for_upload(*db_, hostile, 0, 8).value().rows), ElementsAre(5));
    const UploaderKey both[] = {{"A", "1"}, {"O'1", "7"}};
    // Rows of several devices come merged in id order, not grouped by key.
    EXPECT_THAT(ids_of(image_data_select_for_upload(*db_, both, 0, 8).value().rows), ElementsAre(1, 2, 4, 7));
    EXPECT_THAT(image_data_select_for_upload(*db_, std::span<const UploaderKey>{}, 0, 8).value().rows, IsEmpty());
    // Article and serial number are matched as a pair, each in its own place.
    const UploaderKey swapped[] = {{"7", "O'1"}};
    EXPECT_THAT(image_data_select_for_upload(*db_, swapped, 0, 8).value().rows, IsEmpty());
}

// A row that does not read (bad stored text) is set apart with its id and cause; the rows around
// it still come, and it counts towards the limit like any row read.
TEST_F(DbTest, UploadSelectionSetsApartUnreadableRows) {
    for (std::uint8_t n = 1; n <= 4; ++n) image_data_insert(*db_, sample_image("A", "1", n)).value();
    exec("UPDATE image_data SET tags = 'x' WHERE id = 2");
    const UploaderKey device[] = {{"A", "1"}};
    const auto selected = image_data_select_for_upload(*db_, device, 0, 3).value();
    // Row 2 uses up one of the three places, so row 4 is not reached.
    EXPECT_THAT(ids_of(selected.rows), ElementsAre(1, 3));
    EXPECT_THAT(selected.unreadable,
                ElementsAre(UnreadableRow{2, "Invalid value in column 'tags': not a JSON array of strings"}));
    // The lowest id is inclusive: starting at 3 gives row 3 again.
    EXPECT_THAT(ids_of(image_data_select_for_upload(*db_, device, 3, 3).value().rows), ElementsAre(3, 4));
}

TEST_F(DbTest, StatusUpdatePassesOverMissingIds) {
    for (std::uint8_t n = 1; n <= 4; ++n) image_data_insert(*db_, sample_image("A", "1", n)).value();
    const std::uint64_t some[] = {3, 5};
    image_data_update_status(*db_, some, ImageDataStatus::Uploaded).value();
    EXPECT_EQ(scalar("SELECT status FROM image_data WHERE id = 3"), 2);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_data WHERE status = 0"), 3);

    // An empty list touches no row, even with Ready, which would delete the rows it names.
    image_data_update_status(*db_, {}, ImageDataStatus::Uploaded).value();
    image_data_update_status(*db_, {}, ImageDataStatus::Ready).value();
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_data WHERE status = 0"), 3);
}

TEST_F(DbTest, DeletionsReturnWhatEachRemovedRowNamed) {
    auto png = sample_image("A", "1", 1);
    auto odd = sample_image("A", "1", 2);
    odd.data_format = 253;
    image_data_insert(*db_, png).value();
    image_data_insert(*db_, odd).value();
    image_data_insert(*db_, sample_image("A", "1", 3)).value();  // Uploaded below: not the device's waiting image
    image_data_insert(*db_, sample_image("B", "1", 4)).value();
    // Has A and 1 as its camera but another uploader, so it must survive: the deletion goes by the
    // uploader.
    auto camera_only = sample_image("C", "9", 5);
    camera_only.camera_article_number = "A";
    camera_only.camera_serial_number = "1";
    image_data_insert(*db_, camera_only).value();
    const std::uint64_t third[] = {3};
    image_data_update_status(*db_, third, ImageDataStatus::Uploaded).value();

    auto by_device = image_data_delete_by_device(*db_, "A", "1").value().files;
    std::sort(by_device.begin(), by_device.end(),
              [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
    EXPECT_THAT(by_device, ElementsAre(ImageFileKey{png.uuid, 0}, ImageFileKey{odd.uuid, 253}));
    // Of five rows the two Ready ones uploaded by A and 1 are gone. Deleting everything afterwards
    // takes the Uploaded row along as well.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_data"), 3);

    EXPECT_EQ(image_data_delete_all(*db_).value().files.size(), 3u);
    EXPECT_THAT(image_data_delete_all(*db_).value().files, IsEmpty());
}

// A deletion up to an id removes nothing when one of its rows names no file, so that no file stays
// behind without a row that names it; the error says which column did not read.
TEST_F(DbTest, DeletionUpToAnIdIsWholeOrNothing) {
    for (std::uint8_t n = 1; n <= 4; ++n) image_data_insert(*db_, sample_image("A", "1", n)).value();
    // Ids start at 1, so 0 selects nothing, which is a success with an empty list. The bound
    // itself is included, as 2 below shows.
    EXPECT_THAT(image_data_delete_up_to(*db_, 0).value(), IsEmpty());
    EXPECT_THAT(image_data_delete_up_to(*db_, 2).value(),
                ElementsAre(ImageFileKey{uuid_of(1), 0}, ImageFileKey{uuid_of(2), 0}));

    struct Case {
        const char* sql;
        const char* error;
    };
    // The second change also restores a full uuid for row 4, equal to uuid_of(4), so that
    // data_format is the one column left that does not read.
    const Case cases[] = {
        {"UPDATE image_data SET uuid = x'00' WHERE id = 4",
         "Failed to delete image data: Invalid value in column 'uuid'"},
        {"UPDATE image_data SET uuid = x'A0A1A2A3A4A5A6A7A8A9AAABACADAE04', data_format = 'png' WHERE id = 4",
         "Failed to delete image data: Invalid value in column 'data_format'"},
    };
    for (const auto& c : cases) {
        exec(c.sql);
        const auto deleted = image_data_delete_up_to(*db_, 4);
        ASSERT_FALSE(deleted) << c.sql;
        EXPECT_EQ(deleted.error().chain(), c.error);
        EXPECT_EQ(deleted.error().kind(), util::ErrorKind::io);
        // Row 3 could be read and deleted on its own; it stays because row 4 makes the whole call
        // fail.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM image_data"), 2) << c.sql;
        EXPECT_FALSE(db_->with_connection([](Connection& conn) { return conn.in_transaction(); }));
    }
}

}  // namespace
}  // namespace kestrino::service::db
