/*
 * Tests the ZIP writer and reader against each other, against outside tools (unzip, 7z, zip and
 * Python's zipfile) and against archives that raw_zip puts together by hand. Writer tests create
 * an archive, add files and directories, finish it and read every checked entry back through
 * read_entry. Reader tests follow the same three steps, ZipReader::open, open_entry and extract,
 * and the tests of bad archives pin down at which of them the refusal comes. Large counts and
 * offsets are reached with directory entries and sparse files, so that the limits are crossed
 * cheaply.
 */
#include "service/backup/zip/entry_decoder.hpp"
#include "service/backup/zip/inflate64.hpp"
#include "service/backup/zip/zip_format.hpp"
#include "service/backup/zip/zip_reader.hpp"
#include "service/backup/zip/zip_writer.hpp"
#include "service/backup/raw_zip.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>
#if defined(__SANITIZE_ADDRESS__)
// From AddressSanitizer's runtime: the bytes allocated and not yet freed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

namespace kestrino::service::backup::zip {
namespace {

using namespace std::chrono;
using test::TempDir;

// The standard fixes mt19937's output, so a seed gives the same bytes on every run, and a test can
// build expected content again from the same call. The cast keeps the low eight bits of each
// number.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen{seed};
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen());
    return s;
}

// Incompressible blocks repeated further apart than Deflate's 32 KiB window, so that Deflate64
// has to use its long distances.
std::string far_repeats() {
    // The second block starts 40000 bytes after the first: out of reach for Deflate's 32768,
    // within Deflate64's 65536. The "a" run moves the third to 45000 after the second. The whole
    // is 165000 bytes.
    const auto block = random_bytes(40000, 7);
    return block + block + std::string(5000, 'a') + block + block;
}

// Repeats within Deflate's reach.
std::string near_repeats() {
    // 150 copies of 1000 bytes make 150000, each copy within easy reach of the one before, so that
    // nearly all of it compresses away.
    const auto block = random_bytes(1000, 9);
    std::string s;
    for (int i = 0; i < 150; ++i) s += block;
    return s;
}

// Gives 0 when the command succeeds. Its output is dropped, so a missing tool shows up just as a
// nonzero result.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Whether Python's zipfile reads `archive` with `count` entries and every entry passes its CRC.
bool python_reads(const std::filesystem::path& archive, std::size_t count) {
    // The script exits with the truth value of "something is wrong", so 0 means that the count
    // fits and testzip() found no bad entry.
    return run("python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
               "sys.exit(len(z.infolist()) != int(sys.argv[2]) or z.testzip() is not None)' " +
               archive.string() + " " + std::to_string(count)) == 0;
}

// Runs both steps of reading, open_entry and extract, and passes on the error of whichever fails.
// The sink appends piece by piece, since extract may deliver an entry in several spans.
util::Result<std::string> read_entry(const ZipReader& reader, const ZipEntry& entry) {
    auto opened = reader.open_entry(entry);
    if (!opened) return opened.error();
    std::string out;
    auto r = reader.extract(*opened, [&](std::span<const unsigned char> p) {
        out.append(reinterpret_cast<const char*>(p.data()), p.size());
        return util::Result<void>{};
    });
    if (!r) return r.error();
    // in_place_value picks the value side of the result explicitly, so the string is not
    // considered for the error side.
    return util::Result<std::string>{boost::system::in_place_value, std::move(out)};
}

TEST(DosTime, WritesCalendarFieldsOrTheEarliestDate) {
    struct Case {
        sys_seconds at;
        DosTime expected;
    };
    // DOS time counts seconds in twos and years from 1980: 09:05:03 on 2025-03-07 has the seconds
    // field 3 / 2 = 1 and the year field 45. Seven bits for the year end at 1980 + 127 = 2107, so
    // the last two rows lie just outside the range on either side and give a default DosTime.
    const Case cases[] = {
        {sys_days{2025y / 3 / 7} + 9h + 5min + 3s, {.time = (9 << 11) | (5 << 5) | 1, .date = (45 << 9) | (3 << 5) | 7}},
        {sys_days{1980y / 1 / 1}, {.time = 0, .date = (1 << 5) | 1}},
        {sys_days{2107y / 12 / 31} + 23h + 59min + 58s, {.time = (23 << 11) | (59 << 5) | 29, .date = (127 << 9) | (12 << 5) | 31}},
        {sys_days{1979y / 12 / 31} + 23h, {}},
        {sys_days{2108y / 1 / 1}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(dos_time_from(c.at), c.expected) << c.at.time_since_epoch().count();
}

class ZipWriterTest : public testing::Test {
protected:
    TempDir dir_;

    std::filesystem::path file(const std::string& name, const std::string& content) {
        test::write_file(dir_ / name, content);
        return dir_ / name;
    }
};

TEST_F(ZipWriterTest, ArchivePassesOutsideToolsAndReadsBackAsWritten) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {"images/empty.png", ""},
        {"images/small.png", "hello"},
        {"images/random.bmp", random_bytes(300000, 1)},          // buffered by a worker
        {"images/pixels.bmp", near_repeats()},                    // buffered, and it compresses
        {"images/big.jpg", far_repeats() + random_bytes(9000, 2)},  // over the buffer limit: streamed
    };
    std::vector<FileItem> items;
    // substr(7) cuts off "images/", so the files lie flat in the temporary folder while the
    // archive names keep their folder.
    for (const auto& [name, content] : files) items.push_back({name, file(name.substr(7), content)});

    auto writer = ZipWriter::create(dir_ / "out.zip");
    ASSERT_TRUE(writer) << writer.error().chain();
    const DosTime time = dos_time_from(sys_days{2024y / 6 / 1} + 12h);
    // Set before anything is added, since every entry is checked for this time below.
    writer->set_time(time);
    const int db = ::open(file("db", random_bytes(5000, 3) + std::string(70000, 'x')).c_str(), O_RDONLY);
    ASSERT_TRUE(writer->add_file("db.sqlite3", db));
    ::close(db);
    ASSERT_TRUE(writer->add_directory("images/"));
    EXPECT_TRUE(writer->add_files(items, 3, 200000));
    ASSERT_TRUE(writer->finish());

    EXPECT_EQ(run("unzip -t " + (dir_ / "out.zip").string()), 0);
    EXPECT_EQ(run("7z t " + (dir_ / "out.zip").string()), 0);

    auto reader = ZipReader::open(dir_ / "out.zip");
    ASSERT_TRUE(reader) << reader.error().chain();
    const auto& entries = reader->entries();
    // The database, the directory and the five files. The indices below depend on this order:
    // files[i] is entries[i + 2], although three workers share the compression.
    ASSERT_EQ(entries.size(), 7u);
    EXPECT_EQ(entries[0].name, "db.sqlite3");
    EXPECT_EQ(entries[1].name, "images/");
    EXPECT_EQ(entries[1].method, kMethodStored);
    EXPECT_EQ(entries[1].unix_mode(), 040755);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].dos_time, time.time);
        EXPECT_EQ(entries[i].dos_date, time.date);
        // The directory entry is stored and has a directory's mode, both checked above.
        if (i == 1) continue;
        EXPECT_EQ(entries[i].method, kMethodDeflate) << entries[i].name;
        EXPECT_EQ(entries[i].unix_mode(), 0100644) << entries[i].name;
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(entries[i + 2].name, files[i].first);
        auto bytes = read_entry(*reader, entries[i + 2]);
        ASSERT_TRUE(bytes) << bytes.error().chain();
        EXPECT_EQ(*bytes, files[i].second) << files[i].first;
    }
    // A worker's entry is compressed, not just framed.
    EXPECT_LT(entries[3 + 2].compressed_size * 10, files[3].second.size());
}

TEST_F(ZipWriterTest, NamesTheFailingItemAndStep) {
    const auto a = file("a.png", "a");
    struct Case {
        const char* name;
        std::vector<FileItem> items;
        std::size_t index;
        ItemStage stage;
    };
    // The index counts within the items of the call, and the stage tells which step failed. A
    // missing file and a folder both fail at opening; a repeated name fails later, when the second
    // entry with it is created.
    const Case cases[] = {
        {"missing_file", {{"images/a.png", a}, {"images/b.png", dir_ / "nothing.png"}}, 1, ItemStage::open},
        {"folder", {{"images/d.png", dir_.path()}}, 0, ItemStage::open},
        {"duplicate_name", {{"images/a.png", a}, {"images/a.png", a}}, 1, ItemStage::create},
    };
    for (const auto& c : cases) {
        auto writer = ZipWriter::create(dir_ / "out.zip");
        ASSERT_TRUE(writer);
        auto added = writer->add_files(c.items, 2);
        ASSERT_FALSE(added) << c.name;
        // Null when the error carries no ItemFailure, hence the check before it is used.
        const auto* failure = added.error().detail<ItemFailure>();
        ASSERT_NE(failure, nullptr) << c.name;
        EXPECT_EQ(failure->index, c.index) << c.name;
        EXPECT_EQ(failure->stage, c.stage) << c.name;
    }
}

TEST_F(ZipWriterTest, RefusesAnEntryOverFourGibibytes) {
    const auto path = dir_ / "huge";
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
        // 2^32 bytes is one more than a 32-bit size field can hold.
        ASSERT_EQ(::ftruncate(fd, off_t{1} << 32), 0);  // sparse: costs no disk
        ::close(fd);
    }
    auto writer = ZipWriter::create(dir_ / "out.zip");
    ASSERT_TRUE(writer);
    const int fd = ::open(path.c_str(), O_RDONLY);
    auto r = writer->add_file("db.sqlite3", fd);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), testing::HasSubstr("larger than 4 GiB"));
}

// The hub's own archives around the 16-bit entry count: the last entries, past the limit, read
// back here and in the outside tools.
TEST_F(ZipWriterTest, EntryCountsAroundTheSixteenBitLimitReadEverywhere) {
    const auto db = file("db", "database");
    const auto a = file("a.png", "image a");
    const auto b = file("b.png", random_bytes(70000, 4));
    // 65535 is the largest value of the 16-bit count field and also the mark that sends a reader
    // to the ZIP64 record, so the three counts lie just below it, on it and just past it.
    for (const std::size_t count : {65534u, 65535u, 65536u}) {
        SCOPED_TRACE(count);
        const auto archive = dir_ / "count.zip";
        auto writer = ZipWriter::create(archive);
        ASSERT_TRUE(writer);
        {
            const platform::UniqueFd fd{::open(db.c_str(), O_RDONLY)};
            ASSERT_TRUE(writer->add_file("db.sqlite3", fd.get()));
        }
        // Directories are the cheapest entries. Three places are left for the database and the two
        // images, which gives exactly `count`.
        for (std::size_t i = 0; i < count - 3; ++i) ASSERT_TRUE(writer->add_directory("d" + std::to_string(i) + "/"));
        const std::vector<FileItem> last = {{"images/a.png", a}, {"images/b.png", b}};
        ASSERT_TRUE(writer->add_files(last, 2));
        ASSERT_TRUE(writer->finish());

        EXPECT_EQ(run("unzip -tqq " + archive.string()), 0);
        EXPECT_TRUE(python_reads(archive, count));
        auto reader = ZipReader::open(archive);
        ASSERT_TRUE(reader) << reader.error().chain();
        ASSERT_EQ(reader->entries().size(), count);
        // The images were added last, so they sit at count - 2 and count - 1; a reader that cut
        // the count to 16 bits would not reach them.
        EXPECT_EQ(read_entry(*reader, reader->entries()[count - 2]).value(), "image a");
        EXPECT_EQ(read_entry(*reader, reader->entries()[count - 1]).value(), test::read_file(b));
    }
}

// Entries and a central directory at or past 4 GiB into the file: the archive starts after a
// sparse hole, so the offsets are real without writing gigabytes.
TEST_F(ZipWriterTest, OffsetsAroundFourGibibytesReadEverywhere) {
    const auto a = file("a.png", random_bytes(3000, 5));
    const auto b = file("b.png", "image b");
    // From the first start the limit is crossed inside the archive: the directory's header takes
    // 30 + 7 bytes, the header of a.png 30 + 12, and its random data about 3000, so b.png begins
    // past kMaxField32 while "images/" begins below it. From the other starts every entry lies at
    // or past the limit.
    for (const std::uint64_t start : {kMaxField32 - 3000, kMaxField32, kMaxField32 + 1, std::uint64_t{5} << 30}) {
        SCOPED_TRACE(start);
        const auto archive = dir_ / "far.zip";
        auto writer = ZipWriter::create_after(archive, start);
        ASSERT_TRUE(writer) << writer.error().chain();
        ASSERT_TRUE(writer->add_directory("images/"));
        const std::vector<FileItem> items = {{"images/a.png", a}, {"images/b.png", b}};
        ASSERT_TRUE(writer->add_files(items, 2));
        ASSERT_TRUE(writer->finish());

        EXPECT_EQ(run("unzip -tqq " + archive.string()), 0);
        EXPECT_TRUE(python_reads(archive, 3));
        auto reader = ZipReader::open(archive);
        ASSERT_TRUE(reader) << reader.error().chain();
        ASSERT_EQ(reader->entries().size(), 3u);
        // Offsets count from the start of the file, with the hole included.
        EXPECT_EQ(reader->entries()[0].local_offset, start);
        EXPECT_EQ(read_entry(*reader, reader->entries()[1]).value(), test::read_file(a));
        EXPECT_EQ(read_entry(*reader, reader->entries()[2]).value(), "image b");
        std::filesystem::remove(archive);
    }
}

// Archives of every read method, made by the outside tools (or, for Zstandard, which they do
// not write, by the test), read back to the same bytes.
TEST(ZipReaderMethods, ReadEveryMethodToTheSameBytes) {
    TempDir dir;
    const auto content = far_repeats();
    test::write_file(dir / "b.bin", content);
    struct Case {
        const char* name;
        std::string command;
        std::uint16_t method;
    };
    const Case cases[] = {
        {"stored", "7z a -tzip -mm=Copy", kMethodStored},
        {"deflate", "7z a -tzip -mm=Deflate", kMethodDeflate},
        {"deflate64", "7z a -tzip -mm=Deflate64", kMethodDeflate64},
        {"bzip2", "7z a -tzip -mm=BZip2", kMethodBzip2},
        {"lzma", "7z a -tzip -mm=LZMA", kMethodLzma},
        {"zip_bzip2", "zip -Z bzip2", kMethodBzip2},
    };
    for (const auto& c : cases) {
        // One archive per case: 7z and zip add to an archive that exists, and a shared name would
        // collect entries from earlier cases.
        const auto archive = dir / (std::string{c.name} + ".zip");
        // Run from inside the folder so that the entry is called "b.bin" without a path.
        ASSERT_EQ(run("cd " + dir.path().string() + " && " + c.command + " " + archive.string() + " b.bin"), 0)
            << c.name;
        auto reader = ZipReader::open(archive);
        ASSERT_TRUE(reader) << c.name;
        ASSERT_EQ(reader->entries().size(), 1u);
        // Makes sure the tool used the method asked for; otherwise the case would pass without
        // touching the decoder it is meant for.
        EXPECT_EQ(reader->entries()[0].method, c.method) << c.name;
        auto bytes = read_entry(*reader, reader->entries()[0]);
        ASSERT_TRUE(bytes) << c.name << ": " << bytes.error().chain();
        EXPECT_EQ(*bytes, content) << c.name;
    }

    std::string zstd(ZSTD_compressBound(content.size()), '\0');
    zstd.resize(ZSTD_compress(zstd.data(), zstd.size(), content.data(), content.size(), 3));
    // 93 is Zstandard's method number in ZIP. `plain` supplies the CRC and the uncompressed size
    // for the headers, while `data` is what is stored.
    test::write_file(dir / "zstd.zip", test::raw_zip({{.name = "b.bin", .data = zstd, .method = 93, .plain = content}}));
    auto reader = ZipReader::open(dir / "zstd.zip");
    ASSERT_TRUE(reader);
    auto bytes = read_entry(*reader, reader->entries()[0]);
    ASSERT_TRUE(bytes) << bytes.error().chain();
    EXPECT_EQ(*bytes, content);
}

// ZIP64 records written by another tool: Info-ZIP's forced form keeps the sizes in the extra field
// and the directory's offset in the ZIP64 end record.
TEST(ZipReaderZip64, ReadsForcedZip64FromZip) {
    TempDir dir;
    const auto content = random_bytes(100000, 6);
    test::write_file(dir / "a.txt", "hello\n");
    test::write_file(dir / "b.bin", content);
    // -fz makes zip write ZIP64 fields although these files are far too small to need them.
    ASSERT_EQ(run("cd " + dir.path().string() + " && zip -q -fz f.zip a.txt b.bin"), 0);
    auto reader = ZipReader::open(dir / "f.zip");
    ASSERT_TRUE(reader) << reader.error().chain();
    ASSERT_EQ(reader->entries().size(), 2u);
    EXPECT_EQ(reader->entries()[1].size, content.size());
    EXPECT_EQ(read_entry(*reader, reader->entries()[0]).value(), "hello\n");
    EXPECT_EQ(read_entry(*reader, reader->entries()[1]).value(), content);
}

// bzip2 streams and Zstandard frames one after another, skippable frames among them, read as
// `bzip2 -d` and `zstd -d` read them.
TEST(ZipReaderMethods, ReadsEveryStreamOrFrameUpToTheStatedSize) {
    const auto one = random_bytes(70000, 8) + std::string(50000, 'q');
    const auto two = std::string(30000, 'r') + random_bytes(1000, 9);
    auto zstd = [](const std::string& plain) {
        std::string out(ZSTD_compressBound(plain.size()), '\0');
        out.resize(ZSTD_compress(out.data(), out.size(), plain.data(), plain.size(), 3));
        return out;
    };
    auto bzip2 = [](std::string plain) {
        // One percent more than the input plus 600 bytes is the room libbzip2 asks for to be sure
        // that one call is enough.
        std::string out(plain.size() + plain.size() / 100 + 600, '\0');
        auto len = static_cast<unsigned>(out.size());
        EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, plain.data(), static_cast<unsigned>(plain.size()), 9, 0, 0),
                  BZ_OK);
        out.resize(len);
        return out;
    };
    // A skippable frame is a magic number, the length of its content and the content: 4 + 4 + 5 =
    // 13 bytes here. A decoder has to step over it without giving any output.
    std::string skippable;
    test::raw_u32(skippable, 0x184D2A53);
    test::raw_u32(skippable, 5);
    skippable += "notes";

    struct Case {
        const char* name;
        std::uint16_t method;
        std::string data;
        std::string plain;
    };
    // The entry's data is the joined streams, its stated size that of the joined plain text. In
    // the last row an empty stream stands in the middle: getting no output from it must not end
    // the reading. The empty entry has size 0 and still has frames to go through.
    const Case cases[] = {
        {"zstd_two_frames", kMethodZstd, zstd(one) + zstd(two), one + two},
        {"zstd_leading_skippable_frame", kMethodZstd, skippable + zstd(one), one},
        {"zstd_skippable_between", kMethodZstd, zstd(one) + skippable + zstd(two), one + two},
        {"zstd_empty_entry_of_a_skippable_frame", kMethodZstd, skippable + zstd(""), ""},
        {"bzip2_two_streams", kMethodBzip2, bzip2(one) + bzip2(two), one + two},
        {"bzip2_three_streams", kMethodBzip2, bzip2(one) + bzip2("") + bzip2(two), one + two},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / "m.zip", test::raw_zip({{.name = "m", .data = c.data, .method = c.method, .plain = c.plain}}));
        auto reader = ZipReader::open(dir / "m.zip");
        ASSERT_TRUE(reader);
        auto bytes = read_entry(*reader, reader->entries()[0]);
        ASSERT_TRUE(bytes) << bytes.error().chain();
        EXPECT_TRUE(*bytes == c.plain);
    }

    // A frame or stream that ends short of the stated size, with nothing after it, is refused.
    for (const auto& [method, data] : {std::pair{kMethodZstd, zstd(one)}, std::pair{kMethodBzip2, bzip2(one)}}) {
        // The headers state 120000 + 31000 bytes and the CRC of both parts, but the data ends
        // after the first 120000.
        test::write_file(dir / "short.zip",
                         test::raw_zip({{.name = "m", .data = data, .method = method, .plain = one + two}}));
        auto reader = ZipReader::open(dir / "short.zip");
        ASSERT_TRUE(reader);
        auto bytes = read_entry(*reader, reader->entries()[0]);
        ASSERT_FALSE(bytes) << method;
        EXPECT_THAT(bytes.error().message(), testing::HasSubstr("less data than its stated size"));
    }
}

// An LZMA entry: coder version, properties size and properties, then raw LZMA1 data made with a
// 1 MiB dictionary; `stated_dict` is what the properties claim instead.
std::string lzma_entry(const std::string& plain, std::uint32_t stated_dict) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    options.dict_size = 1u << 20;
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Version bytes, then the properties' length 5 as a little-endian 16-bit number. The five zero
    // bytes are room for the properties: one byte of coder settings and four for the dictionary
    // size.
    std::string out = std::string{"\x10\x02\x05\x00", 4} + std::string(5, '\0');
    lzma_properties_encode(&filters[0], reinterpret_cast<std::uint8_t*>(out.data() + 4));
    // Overwrites the dictionary size just encoded, low byte first, and leaves the settings byte at
    // out[4] alone. The data stays decodable, since its distances do not exceed the 1 MiB it was
    // made with.
    for (int i = 0; i < 4; ++i) out[5 + i] = static_cast<char>((stated_dict >> (8 * i)) & 0xFF);
    lzma_stream z = LZMA_STREAM_INIT;
    EXPECT_EQ(lzma_raw_encoder(&z, filters), LZMA_OK);
    std::string packed(plain.size() + plain.size() / 2 + 1024, '\0');
    z.next_in = reinterpret_cast<const std::uint8_t*>(plain.data());
    z.avail_in = plain.size();
    z.next_out = reinterpret_cast<std::uint8_t*>(packed.data());
    z.avail_out = packed.size();
    lzma_ret rc;
    // LZMA_FINISH is repeated until the encoder reports something other than LZMA_OK. A full
    // buffer would also end the loop, with an error that the check below catches.
    while ((rc = lzma_code(&z, LZMA_FINISH)) == LZMA_OK) {
    }
    EXPECT_EQ(rc, LZMA_STREAM_END);
    packed.resize(z.total_out);
    lzma_end(&z);
    return out + packed;
}

// The memory an LZMA entry's decoder takes follows what it needs, within a fixed limit, never the
// dictionary the archive states: an entry that needs more is refused before decoding.
TEST(ZipReaderMemory, LzmaDictionaryIsBoundedByTheEntryAndTheLimit) {
    TempDir dir;
    const auto plain = random_bytes(200000, 10) + std::string(300000, 's');
    struct Case {
        const char* name;
        std::uint32_t dict;
        std::uint64_t size;
        bool opens;
    };
    // The rows fit a need equal to the smaller of the stated dictionary and the entry's size. For
    // the first that is min(4 GiB, 500000) = 500000, which opens. With 1 GiB of content the
    // dictionary decides, so the limit itself opens and one byte more is refused. With a 4 GiB
    // dictionary the size decides in the same way.
    const Case cases[] = {
        {"four_gib_for_a_small_entry", 0xFFFFFFFF, plain.size(), true},
        {"limit_for_a_large_entry", kDecoderMemoryLimit, std::uint64_t{1} << 30, true},
        {"above_limit_for_a_large_entry", kDecoderMemoryLimit + 1, std::uint64_t{1} << 30, false},
        {"four_gib_for_a_large_entry", 0xFFFFFFFF, kDecoderMemoryLimit + 1, false},
        {"four_gib_for_an_entry_at_the_limit", 0xFFFFFFFF, kDecoderMemoryLimit, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(dir / "l.zip", test::raw_zip({{.name = "l", .data = lzma_entry(plain, c.dict), .method = 14,
                                                        .size = static_cast<std::uint32_t>(c.size), .plain = plain}}));
        auto reader = ZipReader::open(dir / "l.zip");
        ASSERT_TRUE(reader);
        // Opening is as far as these cases go: the packed data holds 500000 bytes whatever size
        // the headers state, so extracting the large ones would come up short.
        auto opened = reader->open_entry(reader->entries()[0]);
        ASSERT_EQ(static_cast<bool>(opened), c.opens);
        if (!opened) {
            EXPECT_THAT(opened.error().message(), testing::HasSubstr("more than the limit of 128 MiB"));
        }
    }

    // Decoding the small entry that states 4 GiB holds about its own size, not the statement.
    test::write_file(dir / "l.zip", test::raw_zip({{.name = "l", .data = lzma_entry(plain, 0xFFFFFFFF), .method = 14,
                                                    .plain = plain}}));
    auto reader = ZipReader::open(dir / "l.zip");
    ASSERT_TRUE(reader);
    auto opened = reader->open_entry(reader->entries()[0]);
    ASSERT_TRUE(opened);
    std::string out;
    // Measured in AddressSanitizer builds; in others it stays 0 and the check at the end holds
    // without telling anything.
    std::size_t peak = 0;
    auto r = reader->extract(*opened, [&](std::span<const unsigned char> p) {
#if defined(__SANITIZE_ADDRESS__)
        peak = std::max(peak, __sanitizer_get_current_allocated_bytes());
#endif
        out.append(reinterpret_cast<const char*>(p.data()), p.size());
        return util::Result<void>{};
    });
    ASSERT_TRUE(r) << r.error().chain();
    EXPECT_TRUE(out == plain);
    // Far below the stated 4 GiB and also below the 128 MiB limit, so a decoder that simply
    // reserved the limit would fail here.
    EXPECT_LT(peak, std::size_t{64} << 20);
}

TEST(Inflate64, RefusesMalformedAndShortStreams) {
    // The first byte holds the final-block bit and two bits of type: 0x07 is final with type 3,
    // 0x01 is final and stored. A stored block has its length and the complement, 05 00 and fa ff;
    // the second case has zeros there, the third has them right but gives two bytes of five. The
    // literal is split before "ab" because a and b would be read as more digits of \xff. The
    // explicit lengths keep the zero bytes.
    const std::string cases[] = {
        std::string{"\x07", 1},              // block type 3
        std::string{"\x01\x05\x00\x00\x00", 5},  // stored length and its complement disagree
        std::string{"\x01\x05\x00\xfa\xff" "ab", 7},  // stored block ends early
        std::string{},                       // nothing at all
    };
    for (const auto& data : cases) {
        bool given = false;
        // Hands over the data in one span on the first call and an empty span from then on, which
        // tells the decoder that the input has ended.
        ByteSource source = [&]() -> util::Result<std::span<const unsigned char>> {
            if (std::exchange(given, true)) return std::span<const unsigned char>{};
            return std::span<const unsigned char>{reinterpret_cast<const unsigned char*>(data.data()), data.size()};
        };
        ByteSink sink = [](std::span<const unsigned char>) { return util::Result<void>{}; };
        EXPECT_FALSE(inflate_raw(DeflateVariant::deflate64, source, sink)) << testing::PrintToString(data);
    }
}

// Damaged and hostile archives: the reader refuses them at the right step.
TEST(ZipReaderHostile, RefusesAtTheRightStep) {
    TempDir dir;
    const std::string plain(100000, 'z');
    const auto packed = test::deflate_raw(plain);
    enum class Step { open, open_entry, extract };
    struct Case {
        const char* name;
        std::string archive;
        Step step;
        const char* message;
    };
    auto cut = [](std::string s, std::size_t n) { return s.substr(0, s.size() - n); };
    const auto good = test::raw_zip({{.name = "a", .data = "abc"}});
    std::string moved_data = test::raw_zip({{.name = "a", .data = "abc"}});
    // Local header 30, name 1, data 3, central header 46 and name 1 put the end record at byte 81,
    // and its offset field 16 further on. The low byte changes from 34 to 127, beyond the
    // archive's 103 bytes.
    moved_data[30 + 1 + 3 + 46 + 1 + 16] = 0x7f;  // central directory offset points past the end

    // Cutting 30 bytes takes the 22-byte end record and 8 bytes of the central directory. The two
    // size cases state 100 and 100001 for data that unpacks to 100000, so both directions are
    // covered, the second by a single byte. An empty message matches any text, so those rows check
    // just the step.
    const Case cases[] = {
        {"not_a_zip", "just some text that is long enough to be looked at", Step::open, "No end of central directory"},
        {"truncated_directory", cut(good, 30), Step::open, ""},
        {"size_understated", test::raw_zip({{.name = "a", .data = packed, .method = 8, .size = 100, .plain = plain}}),
         Step::extract, "more data than its stated size"},
        {"size_overstated",
         test::raw_zip({{.name = "a", .data = packed, .method = 8, .size = 100001, .plain = plain}}), Step::extract,
         "less data than its stated size"},
        {"crc_mismatch", test::raw_zip({{.name = "a", .data = "abc", .crc = 1}}), Step::extract, "CRC mismatch"},
        {"encrypted", test::raw_zip({{.name = "a", .data = "abc", .flags = 1}}), Step::open_entry, "encrypted"},
        {"unknown_method", test::raw_zip({{.name = "a", .data = "abc", .method = 99, .plain = "abc"}}),
         Step::open_entry, "Unsupported compression method"},
        {"corrupt_deflate", test::raw_zip({{.name = "a", .data = "\xff\xff\xff\xff", .method = 8, .plain = "abc"}}),
         Step::extract, "Invalid Deflate data"},
        {"bad_directory_offset", moved_data, Step::open, ""},
    };
    for (const auto& c : cases) {
        const auto path = dir / (std::string{c.name} + ".zip");
        test::write_file(path, c.archive);
        auto reader = ZipReader::open(path);
        // A case must pass every step before its own, so a refusal that comes too early fails the
        // test as much as one that is missing.
        if (c.step == Step::open) {
            ASSERT_FALSE(reader) << c.name;
            EXPECT_THAT(reader.error().message(), testing::HasSubstr(c.message)) << c.name;
            continue;
        }
        ASSERT_TRUE(reader) << c.name << ": " << reader.error().chain();
        auto opened = reader->open_entry(reader->entries().at(0));
        if (c.step == Step::open_entry) {
            ASSERT_FALSE(opened) << c.name;
            EXPECT_THAT(opened.error().message(), testing::HasSubstr(c.message)) << c.name;
            continue;
        }
        ASSERT_TRUE(opened) << c.name;
        // Counts what the sink receives before the error. For "size_understated" at most 100 of
        // the 100000 bytes may arrive, so the excess must be noticed before it is handed on.
        std::uint64_t seen = 0;
        auto r = reader->extract(*opened, [&](std::span<const unsigned char> p) {
            seen += p.size();
            return util::Result<void>{};
        });
        ASSERT_FALSE(r) << c.name;
        EXPECT_THAT(r.error().message(), testing::HasSubstr(c.message)) << c.name;
        EXPECT_LE(seen, reader->entries()[0].size) << c.name;  // never more than stated reaches the sink
    }
}

}  // namespace
}  // namespace kestrino::service::backup::zip
