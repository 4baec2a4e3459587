/*
 * Saves images through storage_save_image into a temporary folder and an SQLite database, then
 * compares what is left in three places: the files, the rows and the captured log text. The
 * fixture sets all three up afresh for each test, and try_save or save sends a built message
 * through them. Successful saves must leave a file, a row and an empty log; refused ones must
 * leave one log line that agrees with the returned error. The last case covers the cleaning of
 * files that no row names.
 */
#include "service/storage/image_saving.hpp"

#include "image_message_builder.hpp"
#include "service/db/database.hpp"
#include "service/db/image_queries.hpp"
#include "service/db/upload_device.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/uuid_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <png.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace kestrino::service::storage {
namespace {

namespace fs = std::filesystem;
using test::image_message;
using test::ImageFields;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

class ImageSavingTest : public testing::Test {
protected:
    ImageSavingTest() {
        fs::create_directories(images_);
        // The database file sits beside the images folder, not in it, so files() does not list it.
        db_ = std::make_shared<db::Database>(nullptr, db::db_migrate(dir_ / "db.sqlite3", *log_).value());
        // Migration uses the same logger, and the tests compare the whole log text, so whatever it
        // wrote is dropped here.
        log_text_.str("");
    }

    // For cases that look at the error; save is for steps whose success the case takes for
    // granted.
    util::Result<void> try_save(const std::vector<std::uint8_t>& message) {
        return storage_save_image(images_, *db_, message, *log_);
    }
    void save(const std::vector<std::uint8_t>& message) { try_save(message).value(); }

    // Sorted because directory iteration has no fixed order. Every entry is listed, temporary
    // files included, so an exact match also shows that nothing was left behind.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator{images_}) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::uint8_t> file_bytes(const std::string& name) const {
        auto text = kestrino::test::read_file(images_ / name);
        return {text.begin(), text.end()};
    }
    // One page is enough, as no case here stores more than four rows.
    std::vector<db::ImageData> rows() { return db::image_data_select_page(*db_, 0, 100).value().rows; }
    int count_of_lines() const { return static_cast<int>(std::ranges::count(log_text_.str(), '\n')); }

    // The order of these members matters: images_ is built from dir_, and log_ writes into
    // log_text_. Destruction runs backwards, so the fixture lets go of the database before the
    // folder that holds its file.
    kestrino::test::TempDir dir_;
    fs::path images_ = dir_ / "images";
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::logger> log_ = kestrino::test::capturing_logger(log_text_, "storage");
    std::shared_ptr<db::Database> db_;
};

// The default data is no decodable PNG and the message declares 5 channels, so this passes only if
// PNG bytes are stored unread and the sizes are taken from the message.
TEST_F(ImageSavingTest, PngIsStoredByteForByteWithTheRowAsSent) {
    ImageFields fields;
    save(image_message(fields));

    EXPECT_EQ(log_text_.str(), "");
    EXPECT_THAT(files(), ElementsAre("0f8fad5b-d9cb-469f-a165-70867728950e.png"));
    EXPECT_EQ(file_bytes("0f8fad5b-d9cb-469f-a165-70867728950e.png"), fields.data);
    const auto saved = rows();
    ASSERT_EQ(saved.size(), 1u);
    // Compared as text, which fixes the order of the keys as well as their values.
    EXPECT_EQ(db::image_data_to_json(saved[0]).dump(),
              R"({"id":1,"status":"Ready","uuid":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("cameraArticleNumber":"CAM1","cameraSerialNumber":"100","uploaderArticleNumber":"QRTX550",)"
              R"("uploaderSerialNumber":"60097","uploaderUserDefinedName":"Line 3",)"
              R"("targetDatasetId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","tags":["good","front"],)"
              R"("width":2,"height":1,"channels":5,"dataFormat":"PNG","metadata":[{"key":"lot","value":"42"}]})");
    // A save also counts the message for the uploading device, which is looked up by article and
    // serial number.
    EXPECT_EQ(db::upload_device_get(*db_, "QRTX550", "60097").value()->message_count, 1u);
}

TEST_F(ImageSavingTest, OtherFormatsAreStoredAsReceivedUnderTheirExtension) {
    ImageFields jpg{.uuid = "00000000-0000-0000-0000-000000000001", .data_format = fbs::DataFormat::JPG, .data = {1}};
    // Neither 7 nor 200 has an extension of its own: the file ends in .unknown while the row keeps
    // the raw code, so the two can still be told apart.
    ImageFields odd{.uuid = "00000000-0000-0000-0000-000000000002",
                    .data_format = static_cast<fbs::DataFormat>(7),
                    .data = {2, 2},
                    .optional_fields = false};
    ImageFields high{.uuid = "00000000-0000-0000-0000-000000000003", .data_format = static_cast<fbs::DataFormat>(200)};
    save(image_message(jpg));
    save(image_message(odd));
    save(image_message(high));

    EXPECT_THAT(files(), ElementsAre("00000000-0000-0000-0000-000000000001.jpg",
                                     "00000000-0000-0000-0000-000000000002.unknown",
                                     "00000000-0000-0000-0000-000000000003.unknown"));
    EXPECT_EQ(file_bytes("00000000-0000-0000-0000-000000000002.unknown"), odd.data);
    const auto saved = rows();
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[1].data_format, 7);
    // A code of 128 or more is stored as the device's unsigned byte, not as a negative number.
    EXPECT_EQ(saved[2].data_format, 200);
    EXPECT_EQ(db::image_data_to_json(saved[2])["dataFormat"], 200);
    // Reads the column straight from SQLite: a value stored as the signed byte -56 could be turned
    // back into 200 by the query layer and go unnoticed. The statement must be stepped first, as
    // column values belong to the current row.
    EXPECT_EQ(db_->with_connection([](db::Connection& conn) {
        auto stmt = conn.prepare("SELECT data_format FROM image_data WHERE id = 3");
        db::Stmt{conn.get(), stmt.get()}.step();
        return sqlite3_column_int64(stmt.get(), 0);
    }),
              200);
    // Fields left out of the message are stored as zeros and empty lists, not refused.
    EXPECT_EQ(saved[1].width, 0u);
    EXPECT_EQ(saved[1].height, 0u);
    EXPECT_EQ(saved[1].channels, 0u);
    EXPECT_THAT(saved[1].tags, IsEmpty());
    EXPECT_THAT(saved[1].metadata, IsEmpty());
}

// The pixels of a PNG, as RGBA.
std::vector<std::uint8_t> png_pixels(const std::vector<std::uint8_t>& png, int& channels) {
    // libpng's simplified API needs a zeroed struct with the version set before reading begins.
    // The format is left as begin_read finds it, so an RGB file gives three bytes per pixel and
    // one with alpha gives four.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void.
    EXPECT_NE(png_image_begin_read_from_memory(&image, png.data(), png.size()), 0) << image.message;
    channels = static_cast<int>(PNG_IMAGE_SAMPLE_CHANNELS(image.format));
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means tightly packed rows, top row first, which is the layout of the
    // expected pixels.
    EXPECT_NE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr), 0) << image.message;
    return pixels;
}

// One 2 × 2 picture in both layouts, so 24 bits need 12 pixel bytes and 32 bits need 16. The
// channel count is expected in the PNG and in the row alike.
struct BmpCase {
    const char* name;
    int bits;
    std::vector<std::uint8_t> bmp_pixels;  // bottom row first, BGR(A)
    std::uint32_t channels;
    std::vector<std::uint8_t> png_pixels;  // top row first, RGB(A)
    std::size_t cut = 0;                   // bytes left off the end of the file
};

// The fixture already derives from testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class BmpSaving : public ImageSavingTest, public testing::WithParamInterface<BmpCase> {};

TEST_P(BmpSaving, IsStoredAsPngOfTheSamePixels) {
    const auto& c = GetParam();
    auto bmp = test::bmp_image(2, 2, c.bits, c.bmp_pixels);
    // With cut = 2 the 24-bit file shrinks from 70 to 68 bytes, which is exactly the padding of
    // the last stored row.
    bmp.resize(bmp.size() - c.cut);
    // The 9 channels are wrong on purpose: the row must carry the decoded picture's count, not the
    // declared one.
    ImageFields fields{.channels = 9, .data_format = fbs::DataFormat::BMP, .data = bmp};
    save(image_message(fields));

    EXPECT_EQ(log_text_.str(), "");
    ASSERT_THAT(files(), ElementsAre("0f8fad5b-d9cb-469f-a165-70867728950e.png"));
    int channels = 0;
    EXPECT_EQ(png_pixels(file_bytes(files()[0]), channels), c.png_pixels);
    EXPECT_EQ(static_cast<std::uint32_t>(channels), c.channels);
    const auto saved = rows();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].channels, c.channels);
    // The row carries PNG's code, not the BMP code that was sent, so that it agrees with the .png
    // file on disk.
    EXPECT_EQ(saved[0].data_format, 0);
}

// Traced for rgb24: the bottom row is stored first, so the top row is 7 to 12, and its first pixel
// 7, 8, 9 (blue, green, red) comes out as 9, 8, 7. With 32 bits the fourth byte keeps its place:
// 7, 8, 9, 202 becomes 9, 8, 7, 202.
const BmpCase kBmps[] = {
    {"rgb24", 24, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 3, {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}},
    {"rgba32",
     32,
     {1, 2, 3, 200, 4, 5, 6, 201, 7, 8, 9, 202, 10, 11, 12, 203},
     4,
     {9, 8, 7, 202, 12, 11, 10, 203, 3, 2, 1, 200, 6, 5, 4, 201}},
    // Rows are padded to four bytes; the last row's padding holds no pixel and may be left off.
    {"rgb24_last_row_unpadded", 24, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 3,
     {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}, 2},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(ImageSaving, BmpSaving, testing::ValuesIn(kBmps),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(ImageSavingTest, EveryUuidFormIsStoredUnderTheCanonicalName) {
    // Upper case, braces, the URN prefix and missing hyphens all spell the same UUID, so each pass
    // must end with the same single file name.
    const char* forms[] = {"0F8FAD5B-D9CB-469F-A165-70867728950E", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0f8fad5bd9cb469fa16570867728950e"};
    for (const char* form : forms) {
        save(image_message({.uuid = form}));
        EXPECT_THAT(files(), ElementsAre("0f8fad5b-d9cb-469f-a165-70867728950e.png")) << form;
    }
    EXPECT_EQ(log_text_.str(), "");
    const auto saved = rows();
    ASSERT_EQ(saved.size(), 4u);  // each save adds its row; the later file wins
    for (const auto& row : saved) EXPECT_EQ(row.uuid, saved[0].uuid);
}

// The 54 bytes of a BMP header declaring `width` × `height` pixels, and no pixel data.
std::vector<std::uint8_t> bmp_header_only(std::uint32_t width, std::uint32_t height, int bits) {
    // Four zero bytes cover the single pixel at any depth up to 32 bits.
    auto bmp = test::bmp_image(1, 1, bits, std::vector<std::uint8_t>(4, 0));
    bmp.resize(54);
    // Overwrites width and height, low byte first: 2000 becomes 0xD0, 0x07, 0, 0. The size fields
    // keep their values for one pixel.
    for (int i = 0; i < 4; ++i) {
        bmp[18 + i] = static_cast<std::uint8_t>(width >> (8 * i));
        bmp[22 + i] = static_cast<std::uint8_t>(height >> (8 * i));
    }
    return bmp;
}

// A 2 × 2 24-bit BMP with its last `n` bytes cut off, beyond the last row's padding.
std::vector<std::uint8_t> bmp_cut(std::size_t n) {
    auto bmp = test::bmp_image(2, 2, 24, std::vector<std::uint8_t>(12, 7));
    // The whole file is 70 bytes, 2 of them final padding. Pixels end at byte 68, so n = 1 leaves
    // 67, one byte less than the shortest file that BmpSaving accepts.
    bmp.resize(bmp.size() - 2 - n);
    return bmp;
}

// An 8-bit BMP whose two-colour palette follows the header, declaring `width` × `height` pixels
// without carrying any.
std::vector<std::uint8_t> bmp_paletted_header_only(std::uint32_t width, std::uint32_t height) {
    auto bmp = bmp_header_only(width, height, 8);
    // Two palette entries of four bytes each move the start of the pixels from 54 to 62. This fits
    // the lowest byte of the offset field, whose other bytes are already zero.
    const std::uint8_t offset = 54 + 8;
    bmp[10] = offset;
    bmp[46] = 2;  // colours used
    // Black, then white. These bytes follow the header but are palette, so they must not be
    // counted as pixel data.
    for (std::uint8_t b : {0, 0, 0, 0, 255, 255, 255, 0}) bmp.push_back(b);
    return bmp;
}

// log_line is the beginning of the expected log text, level included; the rest may depend on the
// decoder.
struct Refused {
    const char* name;
    std::vector<std::uint8_t> message;
    const char* log_line;
};

class RefusedMessage : public ImageSavingTest, public testing::WithParamInterface<Refused> {};

// The refusal is logged and returned, so that the caller sees it too.
TEST_P(RefusedMessage, LeavesNeitherFileNorRow) {
    const auto saved = try_save(GetParam().message);
    // Must stop the test here, since the lines below read the error.
    ASSERT_FALSE(saved) << "reported as saved";
    // The message itself is at fault in each of these cases, unlike the io and unavailable errors
    // further down.
    EXPECT_EQ(saved.error().kind(), util::ErrorKind::invalid_input);
    EXPECT_THAT(log_text_.str(), testing::StartsWith(GetParam().log_line));
    // The line must end with the chain of the returned error, so that log and caller tell the same
    // cause.
    EXPECT_THAT(log_text_.str(), testing::EndsWith(" " + saved.error().chain() + "\n"));
    EXPECT_EQ(count_of_lines(), 1);
    EXPECT_THAT(files(), IsEmpty());
    EXPECT_THAT(rows(), IsEmpty());
}

// Three bytes are too few even for a FlatBuffers root offset. bad_uuid lacks its last digit, while
// the misplaced hyphen leaves all 32 digits, so counting digits would not be enough. The BMP
// headers without pixels declare 12,000,000 bytes (2000 × 2000 × 3) and 9,000,000 (3000 × 3000 ×
// 1), and must fail because the data is missing.
const Refused kRefused[] = {
    {"not_a_flatbuffer", {1, 2, 3}, "error Failed to decode flatbuffer: "},
    {"empty_union", test::empty_image_message(), "warning Unknown image data type: NONE\n"},
    {"bad_uuid", image_message({.uuid = "0f8fad5b-d9cb-469f-a165-70867728950"}), "error Failed to save image data: "},
    {"uuid_with_misplaced_hyphen", image_message({.uuid = "0f8fad5bd-9cb-469f-a165-70867728950e"}),
     "error Failed to save image data: "},
    {"bad_dataset", image_message({.target_dataset_id = "dataset"}), "error Failed to save image data: "},
    {"bad_bmp", image_message({.data_format = fbs::DataFormat::BMP, .data = {'B', 'M', 0, 1}}),
     "error Failed to decode BMP image: "},
    {"png_labelled_bmp", image_message({.data_format = fbs::DataFormat::BMP}), "error Failed to decode BMP image: "},
    {"bmp_header_without_pixels",
     image_message({.data_format = fbs::DataFormat::BMP, .data = bmp_header_only(2000, 2000, 24)}),
     "error Failed to decode BMP image: pixel data shorter than the header declares"},
    {"bmp_one_pixel_byte_short", image_message({.data_format = fbs::DataFormat::BMP, .data = bmp_cut(1)}),
     "error Failed to decode BMP image: pixel data shorter than the header declares"},
    {"bmp_palette_without_pixels",
     image_message({.data_format = fbs::DataFormat::BMP, .data = bmp_paletted_header_only(3000, 3000)}),
     "error Failed to decode BMP image: pixel data shorter than the header declares"},
};

INSTANTIATE_TEST_SUITE_P(ImageSaving, RefusedMessage, testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(ImageSavingTest, OversizedBmpIsRefusedBeforeDecoding) {
    // 20000 × 20000 pixels of 3 bytes need 1.2 GB: the header alone is refused.
    auto bmp = test::bmp_image(1, 1, 24, {1, 2, 3});
    const std::uint32_t side = 20000;
    // Only width and height change, so the file is still 58 bytes long while declaring 1.2 GB.
    for (int i = 0; i < 4; ++i) {
        bmp[18 + i] = static_cast<std::uint8_t>(side >> (8 * i));
        bmp[22 + i] = static_cast<std::uint8_t>(side >> (8 * i));
    }
    EXPECT_FALSE(try_save(image_message({.data_format = fbs::DataFormat::BMP, .data = bmp})));
    EXPECT_THAT(log_text_.str(), testing::StartsWith("error Failed to decode BMP image: "));
    EXPECT_THAT(files(), IsEmpty());
}

// Metadata, tags and names right at their bounds are stored whole (more is refused; see the
// service's hostile-device cases).
TEST_F(ImageSavingTest, ImageAtEveryBoundIsStored) {
    ImageFields fields{.uploader_user_defined_name = std::string(kMaxNameBytes, 'n')};
    // The default entry would be one too many beside the kMaxMetadataEntries added below.
    fields.metadata.clear();
    // Each key is the index padded to 8 digits, so the keys differ, and the value takes the rest
    // of the entry's share. The total reaches kMaxMetadataBytes exactly if that is a multiple of
    // the entry count.
    for (std::size_t i = 0; i < kMaxMetadataEntries; ++i)
        fields.metadata.emplace_back(fmt::format("{:08}", i),
                                     std::string(kMaxMetadataBytes / kMaxMetadataEntries - 8, 'v'));
    // The tags are all alike, so the comparison below also shows that duplicates are kept.
    fields.tags.assign(kMaxTags, std::string(kMaxTagBytes / kMaxTags, 't'));
    save(image_message(fields));

    EXPECT_EQ(log_text_.str(), "");
    const auto saved = rows();
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].metadata.size(), kMaxMetadataEntries);
    EXPECT_EQ(saved[0].tags, fields.tags);
    EXPECT_EQ(saved[0].uploader_user_defined_name, fields.uploader_user_defined_name);
}

TEST_F(ImageSavingTest, FileThatCannotBeWrittenIsLoggedAndReturned) {
    // The folder is still empty, so a plain remove is enough; without it no file can be created.
    fs::remove(images_);
    const auto saved = try_save(image_message({}));
    ASSERT_FALSE(saved) << "reported as saved";
    EXPECT_EQ(saved.error().kind(), util::ErrorKind::io);
    // Appending an empty name adds the trailing separator. The text is checked up to there,
    // leaving the file name open.
    EXPECT_THAT(saved.error().chain(), testing::StartsWith("Failed to save image '" + (images_ / "").string()));
    EXPECT_EQ(log_text_.str(), "error " + saved.error().chain() + "\n");
    EXPECT_THAT(rows(), IsEmpty());
}

// A save that would take the volume past its safety limit writes nothing; the warning comes once
// for a run of refusals, and again after a save went through.
TEST_F(ImageSavingTest, SaveBeyondTheSafetyLimitIsRefusedBeforeAnythingIsWritten) {
    // The volume function captures this by reference, so assigning to it changes the free space
    // that the next save sees.
    std::uint64_t free_bytes = 0;
    auto space = std::make_shared<SaveSpace>(dir_.path(), StorageCheck::enforce, StorageServiceStatus{},
                                             [&](const fs::path& at) -> util::Result<platform::Volume> {
                                                 return platform::Volume{at, 10'000'000, free_bytes};
                                             });
    // Goes past try_save because the space check has to be passed along with the message.
    const auto save_with_space = [&](std::string uuid) {
        return storage_save_image(images_, *db_, image_message({.uuid = std::move(uuid)}), *log_, space.get());
    };
    free_bytes = 1'000'000 + 4096;  // the limit and one block: no room for a row beside the file
    // Two refusals in a row, so that the single warning below shows the second one stayed silent.
    for (const char* uuid : {"00000000-0000-0000-0000-000000000001", "00000000-0000-0000-0000-000000000002"}) {
        const auto saved = save_with_space(uuid);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind(), util::ErrorKind::unavailable);
    }
    EXPECT_THAT(files(), IsEmpty());
    EXPECT_THAT(rows(), IsEmpty());
    EXPECT_EQ(log_text_.str(), "warning Storage safety limit reached. Disabled image saving\n");

    // Enough room for the file and its row: this save goes through and makes the warning due
    // again.
    free_bytes = 2'000'000;
    save_with_space("00000000-0000-0000-0000-000000000003").value();
    free_bytes = 0;
    EXPECT_FALSE(save_with_space("00000000-0000-0000-0000-000000000004"));
    // One warning from the first run of refusals and one from this one; the successful save
    // between them logged nothing.
    EXPECT_EQ(count_of_lines(), 2);
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ImageSavingTest, FailedInsertRemovesOnlyTheFileItCreated) {
    save(image_message({.uuid = "00000000-0000-0000-0000-000000000001", .data = {1}}));
    // From here on every insert into image_data aborts, so a save gets as far as its row and has
    // to undo its file.
    db_->with_connection([](db::Connection& conn) {
        conn.exec("CREATE TRIGGER refuse BEFORE INSERT ON image_data BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });

    // This UUID has no file yet, so the one that the save creates must be gone afterwards.
    EXPECT_FALSE(try_save(image_message({.uuid = "00000000-0000-0000-0000-000000000002"})));
    // An earlier row names this file: the failed save must not take it away.
    const auto saved = try_save(image_message({.uuid = "00000000-0000-0000-0000-000000000001", .data = {2}}));
    ASSERT_FALSE(saved) << "the insert did not fail";
    EXPECT_EQ(saved.error().chain(), "Failed to insert image data: refused");
    EXPECT_EQ(saved.error().kind(), util::ErrorKind::io);
    EXPECT_EQ(count_of_lines(), 2);  // each failed insert, once
    // Neither the new file of the first failure nor any temporary file is left, and the earlier
    // image is still there.
    EXPECT_THAT(files(), ElementsAre("00000000-0000-0000-0000-000000000001.png"));
    EXPECT_EQ(rows().size(), 1u);
}

// What an interrupted run leaves goes: temporary files and image files that no row names. Files a
// row names, and names that saving never gives, stay.
TEST_F(ImageSavingTest, FilesWithoutRowsAreRemovedAndNothingElse) {
    const std::vector<std::string> leftovers = {
        ".saving-abc123.tmp",
        "00000000-0000-4000-8000-000000000002.png",
        "00000000-0000-4000-8000-000000000001.jpg",  // a row names this UUID in another format
    };
    // Most are near misses: .saving-notes lacks the .tmp ending, kept.png has no UUID, and the
    // last two carry a UUID no row names, but with .gif or no extension at all.
    std::vector<std::string> others = {
        ".saving-notes",
        "kept.png",
        "00000000-0000-4000-8000-000000000001.png",      // named
        "00000000-0000-4000-8000-000000000003.unknown",  // named by the code 200
        "00000000-0000-4000-8000-00000000000A.png",      // not the canonical text
        "00000000-0000-4000-8000-000000000004.gif",
        "00000000-0000-4000-8000-000000000004",
    };
    for (const auto& name : leftovers) kestrino::test::write_file(images_ / name, "x");
    for (const auto& name : others) kestrino::test::write_file(images_ / name, "x");
    // A key is the UUID together with the format code. Code 0 therefore protects the .png of the
    // first UUID but not its .jpg, and 200 protects the .unknown file.
    const std::vector<db::ImageFileKey> named = {{*util::parse_uuid("00000000-0000-4000-8000-000000000001"), 0},
                                                 {*util::parse_uuid("00000000-0000-4000-8000-000000000003"), 200}};

    // Kept when asked: only the temporary file goes.
    auto cleaning = remove_files_without_rows(images_, named, UnnamedImages::keep, *log_);
    EXPECT_EQ(cleaning.removed, 1u);
    // The two image files without a row are counted but left in place, so 3 - 1 + 7 = 9 files
    // remain.
    EXPECT_EQ(cleaning.kept, 2u);
    EXPECT_EQ(files().size(), leftovers.size() - 1 + others.size());

    // Runs on the same folder, where the temporary file is already gone, so the two image files
    // are all there is to remove.
    cleaning = remove_files_without_rows(images_, named, UnnamedImages::remove, *log_);
    EXPECT_EQ(cleaning.removed, 2u);
    EXPECT_EQ(cleaning.kept, 0u);
    // files() returns sorted names, so the expected list needs the same order.
    std::sort(others.begin(), others.end());
    EXPECT_EQ(files(), others);
    EXPECT_EQ(log_text_.str(), "");
}

}  // namespace
}  // namespace kestrino::service::storage
