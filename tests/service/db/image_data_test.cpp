/*
 * Checks how an image record is written as JSON and how a database row turns into a record or a
 * refusal. The row tests share RowReading, which inserts one valid row, overwrites a single column
 * with an SQL literal and passes the row to image_data_from_row. The table has to be empty before
 * such a read, so a test that reads more than once deletes the rows in between. The last test goes
 * from a record through insertion and the page query back to an equal record.
 */
#include "service/db/image_data.hpp"

#include "db_fixture.hpp"
#include "service/db/image_queries.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace kestrino::service::db {
namespace {

using test::DbTest;

TEST(ImageDataJson, WritesEveryKeyInOrderWithNamesForStatusAndFormat) {
    auto image = test::sample_image();
    image.id = 12;
    image.status = ImageDataStatus::Uploaded;
    image.data_format = 1;
    image.uuid.data[0] = 0xAB;  // hexadecimal digits are written in lower case
    // Comparing the dumped text also fixes the order of the keys, the escaping and the absence of
    // spaces. The first uuid is uuid_of(1) with its first byte changed, hence the ending 01.
    EXPECT_EQ(image_data_to_json(image).dump(),
              R"({"id":12,"status":"Uploaded","uuid":"aba1a2a3-a4a5-a6a7-a8a9-aaabacadae01",)"
              R"("cameraArticleNumber":"CAM1","cameraSerialNumber":"100","uploaderArticleNumber":"QRTX550",)"
              R"("uploaderSerialNumber":"60097","uploaderUserDefinedName":"Line \"3\"",)"
              R"("targetDatasetId":"a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeee","tags":["good","front"],)"
              R"("width":640,"height":480,"channels":3,"dataFormat":"BMP",)"
              R"("metadata":[{"key":"lot","value":"42"},{"key":"shift","value":"night"}]})");
}

TEST(ImageDataJson, NamesEachStatusAndFormat) {
    auto image = test::sample_image();
    const std::pair<ImageDataStatus, const char*> statuses[] = {
        {ImageDataStatus::Ready, "Ready"}, {ImageDataStatus::Deleted, "Deleted"}, {ImageDataStatus::Uploaded, "Uploaded"}};
    for (const auto& [status, name] : statuses) {
        image.status = status;
        EXPECT_EQ(image_data_to_json(image)["status"], name);
    }
    // Codes 0 to 2 are written as names and a code without a name as a number, so 7 gives the
    // number 7 and not a string.
    const std::pair<std::uint8_t, nlohmann::ordered_json> formats[] = {
        {0, "PNG"}, {1, "BMP"}, {2, "JPG"}, {7, 7}, {255, 255}};
    for (const auto& [code, written] : formats) {
        image.data_format = code;
        EXPECT_EQ(image_data_to_json(image)["dataFormat"], written);
    }
}

// A row of the test's own: the columns after `id` and `status` as SQL literals, with one of them
// replaced.
struct RowCase {
    const char* name;
    const char* column;
    // Pasted into an UPDATE as SQL, so a text value carries its own single quotes.
    const char* literal;
};

constexpr const char* kColumns[] = {"status", "uuid", "camera_article_number", "camera_serial_number",
                                    "uploader_article_number", "uploader_serial_number",
                                    "uploader_user_defined_name", "target_dataset_id", "tags", "width", "height",
                                    "channels", "data_format", "metadata"};

class RowReading : public DbTest {
protected:
    // Inserts a valid row with `column` set to `literal` (the triggers do not mind) and reads it.
    util::Result<ImageData> read_with(const std::string& column, const std::string& literal) {
        // The values stand in the order of kColumns, 14 of each; id is left to SQLite. A column
        // added to one list has to be added to the other at the same place.
        std::string values = "0, zeroblob(16), 'c', 'd', 'e', 'f', 'g', zeroblob(16), '[]', 1, 2, 3, 0, '[]'";
        exec("INSERT INTO image_data (" + join_columns() + ") VALUES (" + values + ")");
        // There is no WHERE, and the SELECT below takes the first row it meets, so the result is
        // well defined only with this one row in the table.
        exec("UPDATE image_data SET " + column + " = " + literal);
        return db_->with_connection([](Connection& conn) {
            auto stmt = conn.prepare("SELECT * FROM image_data");
            Stmt query{conn.get(), stmt.get()};
            EXPECT_TRUE(query.step());
            return image_data_from_row(stmt.get());
        });
    }

    static std::string join_columns() {
        std::string joined;
        for (const char* column : kColumns) joined += (joined.empty() ? "" : ", ") + std::string{column};
        return joined;
    }
};

// Several cases sit just past a limit: 3 follows the highest status code 2, 4294967296 is 2^32,
// and 15 and 17 bytes surround the 16 of a uuid. Others are valid JSON of the wrong shape: tags
// must be an array of strings, and a metadata entry either an object with one string each for key
// and value or an array of exactly two strings. CAST to TEXT does not check the encoding, which
// lets the byte ff into a text value.
const RowCase kRefused[] = {
    {"status_three", "status", "3"},
    {"status_negative", "status", "-1"},
    {"uuid_fifteen_bytes", "uuid", "zeroblob(15)"},
    {"uuid_seventeen_bytes", "uuid", "zeroblob(17)"},
    {"uuid_as_text", "uuid", "'11111111-0000-4000-b000-000000000000'"},
    {"dataset_short", "target_dataset_id", "zeroblob(4)"},
    {"name_as_blob", "uploader_user_defined_name", "CAST('x' AS BLOB)"},
    {"name_bad_utf8", "camera_serial_number", "CAST(x'ff41' AS TEXT)"},
    {"tags_null_json", "tags", "'null'"},
    {"tags_trailing_text", "tags", "'[] x'"},
    {"tags_not_strings", "tags", "'[1]'"},
    {"width_too_large", "width", "4294967296"},
    {"height_negative", "height", "-1"},
    {"format_too_large", "data_format", "256"},
    {"format_too_small", "data_format", "-129"},
    {"metadata_without_value", "metadata", R"('[{"key":"a"}]')"},
    {"metadata_repeated_key", "metadata", R"('[{"key":"a","key":"b","value":"c"}]')"},
    {"metadata_three_element_array", "metadata", R"('[["a","b","c"]]')"},
    {"metadata_one_element_array", "metadata", R"('[["a"]]')"},
    {"metadata_pair_of_numbers", "metadata", R"('[["a",1]]')"},
    {"metadata_value_not_a_string", "metadata", R"('[{"key":"a","value":{"x":"y"}}]')"},
    {"metadata_repeated_value", "metadata", R"('[{"key":"a","value":"b","extra":1,"value":"c"}]')"},
    {"metadata_scalar_entry", "metadata", R"('["a"]')"},
    {"metadata_object", "metadata", R"('{"key":"a","value":"b"}')"},
    {"metadata_trailing_comma", "metadata", R"('[["a","b"],]')"},
    {"metadata_trailing_text", "metadata", R"('[] []')"},
    {"metadata_empty", "metadata", "''"},
};

class RowRefused : public RowReading, public testing::WithParamInterface<RowCase> {};

TEST_P(RowRefused, NamesTheColumn) {
    auto read = read_with(GetParam().column, GetParam().literal);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error().message(), testing::HasSubstr(std::string{"'"} + GetParam().column + "'"));
}

INSTANTIATE_TEST_SUITE_P(ImageData, RowRefused, testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(RowReading, AcceptsEveryAllowedForm) {
    // Tags may be stored as a blob and may be followed by white space, whereas a name stored as a
    // blob and text after the array are refused above.
    auto read = read_with("tags", "CAST('[\"a\",\"b\"] \t\r\n' AS BLOB)");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->tags, (std::vector<std::string>{"a", "b"}));
    exec("DELETE FROM image_data");

    // A further member is skipped whatever it holds, also members named like the entry's own.
    read = read_with("metadata", R"sql(' [ ["k1","v1"] , {"value":"v2","extra":{"key":1,"value":[{"key":"x"}]},)sql"
                                 R"sql("key":"k2","n":null} ,{"key":"","value":""}] ')sql");
    ASSERT_TRUE(read) << read.error().message();
    // The order of key and value within an entry does not matter, and both may be empty.
    EXPECT_EQ(read->metadata, (std::vector<ImageDataMetadata>{{"k1", "v1"}, {"k2", "v2"}, {"", ""}}));
    exec("DELETE FROM image_data");

    read = read_with("width", "4294967295");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->width, 4294967295u);
    exec("DELETE FROM image_data");

    // Codes from 128 up read as themselves; rows that stored them as negative numbers read as
    // the same codes.
    const std::pair<const char*, int> formats[] = {{"255", 255}, {"200", 200}, {"-56", 200}, {"-1", 255}, {"7", 7}};
    // A negative number stands for itself plus 256: -56 gives 200 and -1 gives 255.
    for (const auto& [stored, code] : formats) {
        exec("DELETE FROM image_data");
        read = read_with("data_format", stored);
        ASSERT_TRUE(read) << stored;
        EXPECT_EQ(read->data_format, code) << stored;
    }
}

TEST_F(DbTest, InsertedRecordReadsBackEqual) {
    auto image = test::sample_image();
    image.tags = {};
    image.metadata = {{"quote\"d", "new\nline"}};
    image.data_format = 7;
    image_data_insert(*db_, image).value();
    auto page = image_data_select_page(*db_, 0, 10).value();
    ASSERT_EQ(page.rows.size(), 1u);
    // The database assigns the id, 1 for the first row, so the expected record is given it before
    // the comparison.
    image.id = 1;
    EXPECT_EQ(page.rows[0], image);
    // SQL leaves backslashes in a string literal alone, so the comparison is with the JSON escapes
    // as they are stored. The expression is 1 when both columns match.
    EXPECT_EQ(scalar("SELECT tags = '[]' AND metadata = '[{\"key\":\"quote\\\"d\",\"value\":\"new\\nline\"}]' "
                     "FROM image_data"),
              1);
}

}  // namespace
}  // namespace kestrino::service::db
