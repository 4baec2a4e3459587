/*
 * Pins down how device messages are checked, read and built. Helpers lay out byte buffers,
 * well-formed and deliberately faulty ones, and tables of cases feed them to verify_message, which
 * returns either a view into the buffer or an error whose full text is compared. Download requests
 * go one step further, from a verified message through parse_model_download_start, so that a parse
 * failure is told apart from a refused buffer. The hub's own messages go the other way: they are
 * built and then read back with the stock FlatBuffers verifier. A verified view points into its
 * byte buffer, which therefore has to outlive it.
 */
#include "device_message/message_schema.hpp"

#include "service/gateway/device_messages.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kestrino::device_message {
namespace {

using test::gateway::Bytes;
using test::gateway::RawTable;

// Turns the outcome into one string, so the table of refusals needs a single comparison. A message
// accepted by mistake comes out as "verified", which matches none of the expected errors.
std::string error_of(const Bytes& bytes, const VerifyLimits& limits = {}) {
    auto verified = verify_message(bytes, limits);
    return verified ? "verified" : verified.error().message();
}

// --- Field slots: the wire layout peers rely on, table by table.

struct Slot {
    // Printed when a comparison fails; otherwise a mismatch would show two bare numbers.
    const char* field;
    flatbuffers::voffset_t actual;
    // A literal byte offset into the vtable. The vtable starts with two 2-byte entries of its own,
    // so field n, counted from 0, sits at 4 + 2n: a fourth field is at 10. A union takes two
    // neighbouring slots, type then value, such as 4 and 6 in the envelopes.
    flatbuffers::voffset_t expected;
};

// Inserting or reordering schema fields shifts the generated VT_ constants, and a peer built
// against the old layout would then read the wrong slots. The literals do not move with the
// generated code, so such a shift fails here.
TEST(MessageSchema, FieldsSitInTheirSlots) {
    const Slot slots[] = {
        {"GatewayEnvelope.message_type", fbs::GatewayEnvelope::VT_MESSAGE_TYPE, 4},
        {"GatewayEnvelope.message", fbs::GatewayEnvelope::VT_MESSAGE, 6},
        {"HubEnvelope.message_type", fbs::HubEnvelope::VT_MESSAGE_TYPE, 4},
        {"HubEnvelope.message", fbs::HubEnvelope::VT_MESSAGE, 6},
        {"ProcessingInstanceStatus.info", fbs::ProcessingInstanceStatus::VT_INFO, 10},
        {"ProcessingInstanceImageData.data_type", fbs::ProcessingInstanceImageData::VT_DATA_TYPE, 4},
        {"ProcessingInstanceImageData.data", fbs::ProcessingInstanceImageData::VT_DATA, 6},
        {"ImageDataV1.uuid", fbs::ImageDataV1::VT_UUID, 4},
        {"ImageDataV1.target_dataset_id", fbs::ImageDataV1::VT_TARGET_DATASET_ID, 16},
        {"ImageDataV1.tags", fbs::ImageDataV1::VT_TAGS, 18},
        {"ImageDataV1.data_format", fbs::ImageDataV1::VT_DATA_FORMAT, 26},
        {"ImageDataV1.data", fbs::ImageDataV1::VT_DATA, 28},
        {"ImageDataV1.metadata", fbs::ImageDataV1::VT_METADATA, 30},
        {"KeyValue.value", fbs::KeyValue::VT_VALUE, 6},
        {"TransferStatus.status", fbs::ProcessInstanceMessageImageDataTransferStatus::VT_STATUS, 4},
        {"ModelDownloadStart.dataset_id", fbs::ProcessingInstanceModelDownloadStart::VT_DATASET_ID, 6},
        {"ModelDownloadStart.model_type", fbs::ProcessingInstanceModelDownloadStart::VT_MODEL_TYPE, 8},
        {"ModelDownloadStart.serial_number", fbs::ProcessingInstanceModelDownloadStart::VT_SERIAL_NUMBER, 10},
        {"ModelDownloadStart.article_number", fbs::ProcessingInstanceModelDownloadStart::VT_ARTICLE_NUMBER, 12},
        {"ModelDownloadCancel.article_number", fbs::ProcessingInstanceModelDownloadCancel::VT_ARTICLE_NUMBER, 8},
        {"ModelDownloadStatus.status", fbs::ModelDownloadStatus::VT_STATUS, 6},
        {"ModelDownloadData.blob", fbs::ModelDownloadData::VT_BLOB, 8},
    };
    for (const auto& slot : slots) EXPECT_EQ(slot.actual, slot.expected) << slot.field;
    // Union tags and enum values travel as numbers too, so reordering the variants would break
    // peers just as a moved slot does.
    EXPECT_EQ(static_cast<int>(fbs::Message::ProcessingInstanceModelDownloadCancel), 5);
    EXPECT_EQ(static_cast<int>(fbs::HubMessage::ModelDownloadData), 2);
    EXPECT_EQ(static_cast<int>(fbs::DataFormat::JPG), 2);
}

// --- Messages that pass.

struct Valid {
    // Becomes the suffix of the test's name, so it has to be unique within its table and keep to
    // letters, digits and underscores.
    const char* name;
    Bytes bytes;
    // A plain number, since a message that passes may carry a tag without an enumerator, such as
    // 9.
    int tag;
};

// Creates the table with default arguments, which the builder does not write, so both halves of
// the union pair are absent. That is a consistent empty pair, unlike one with a single half
// present.
Bytes image_without_image() {
    flatbuffers::FlatBufferBuilder b;
    return test::gateway::finish(b, 2, fbs::CreateProcessingInstanceImageData(b).Union());
}

// A tag past the last variant: its value is not looked at, whatever it holds.
Bytes unknown_tag() {
    flatbuffers::FlatBufferBuilder b;
    // Neither a table nor valid UTF-8, so a check that followed this offset would have something
    // to trip over.
    const auto not_a_table = b.CreateString("\xff\xfe");
    return test::gateway::finish(b, 9, not_a_table.Union());
}

// The image's union pair with its tag written as NONE beside a value: consistent, the value unread.
Bytes image_data_none_with_value() {
    flatbuffers::FlatBufferBuilder b;
    const auto not_a_table = b.CreateString("\xff\xfe");
    // RawTable takes slots with offsets first, then slots with byte values. Writing the table this
    // way puts the 0 tag into the buffer; the generated builder would drop it as a default and
    // leave a value without a type, which is a refused case.
    return test::gateway::finish(b, 2, RawTable{{{6, not_a_table.Union()}}, {{4, 0}}}.build(b));
}

// Tags 0 and 9 pass as long as a value stands beside them: the pair has to be complete, but the
// tag need not be known.
const Valid kValid[] = {
    {"status", test::gateway::status_message(), 1},
    {"image", test::gateway::image_message({1, 2, 3}, {"a", "b\xc3\xa9"}), 2},
    {"image_data_without_image", image_without_image(), 2},
    {"transfer_status", test::gateway::transfer_status_message(), 3},
    {"download_start", test::gateway::download_start("node-1", "0b5d8f7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5"), 4},
    {"download_cancel", test::gateway::download_cancel("node-1"), 5},
    {"unknown_tag", unknown_tag(), 9},
    {"envelope_none_with_value", test::gateway::written_none_with_value(), 0},
    {"image_data_none_with_value", image_data_none_with_value(), 2},
};

class VerifyValid : public testing::TestWithParam<Valid> {};

// Takes the parameter by reference, not as a local copy, because the verified view points into
// those bytes.
TEST_P(VerifyValid, ReturnsAViewOfTheMessage) {
    const auto& bytes = GetParam().bytes;
    const auto verified = verify_message(bytes);
    ASSERT_TRUE(verified) << verified.error().message();
    // Comparing addresses, not contents, proves that the result is the root inside the caller's
    // buffer and not a copy of it.
    EXPECT_EQ(static_cast<const void*>(*verified), static_cast<const void*>(fbs::GetGatewayEnvelope(bytes.data())));
    EXPECT_EQ(static_cast<int>((*verified)->message_type()), GetParam().tag);
}

INSTANTIATE_TEST_SUITE_P(MessageSchema, VerifyValid, testing::ValuesIn(kValid),
                         [](const auto& info) { return std::string{info.param.name}; });

// Follows the accessors down to the leaves: envelope, image message, ImageDataV1. The bytes and
// the tag come from the arguments; the metadata text, format and width are values that
// image_message fills in itself.
TEST(MessageSchema, VerifiedImageReadsInPlace) {
    const Bytes bytes = test::gateway::image_message({9, 8, 7, 6}, {"left"});
    const auto verified = verify_message(bytes);
    ASSERT_TRUE(verified);
    // The message_as_ and data_as_ accessors return null when the stored tag names another
    // variant, so the null check below also covers the inner tag.
    const auto* image = (*verified)->message_as_ProcessingInstanceImageData()->data_as_ImageDataV1();
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(Bytes(image->data()->begin(), image->data()->end()), (Bytes{9, 8, 7, 6}));
    EXPECT_EQ(image->tags()->Get(0)->str(), "left");
    EXPECT_EQ(image->metadata()->Get(0)->value()->str(), "8 mm");
    EXPECT_EQ(image->data_format(), fbs::DataFormat::JPG);
    EXPECT_EQ(image->width(), 640U);
}

// --- Refusals: the exact text of each, with the path to the fault.

struct Refused {
    const char* name;
    Bytes bytes;
    // Compared in full, path included, so rewording an error or renaming a path step means
    // updating these rows.
    std::string error;
    // Stays at the defaults except in the rows that lower one limit to reach it with a small
    // message.
    VerifyLimits limits{};
};

// The path to the image table, shared by several rows. A step through a union names the field and,
// in brackets, the variant that was taken; rows append the rest, such as ".tags[1]".
constexpr const char* kImagePath =
    "GatewayEnvelope.message(Message::ProcessingInstanceImageData).data(ImageData::ImageDataV1)";

// Damages one byte of a good message. The search finds the start of "node-1", and index 6 from
// there is the terminator after its last character. Overwriting it leaves the length prefix at 6,
// so the missing NUL is the one fault.
Bytes without_nul() {
    auto bytes = test::gateway::download_cancel("node-1");
    const std::string text = "node-1";
    const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
    at[static_cast<std::ptrdiff_t>(text.size())] = 'x';
    return bytes;
}

// Fills slots 4 and 6 and leaves slot 8, the article number, unwritten. The strings are created
// before the table is started, as FlatBuffers does not allow one object to be built inside
// another.
Bytes cancel_without_article_number() {
    flatbuffers::FlatBufferBuilder b;
    const auto cancel = RawTable{{{4, b.CreateString("node").Union()}, {6, b.CreateString("S-1").Union()}}, {}}.build(b);
    return test::gateway::finish(b, 5, cancel);
}

Bytes image_v1_without_data() {
    flatbuffers::FlatBufferBuilder b;
    RawTable v1;
    // Covers slots 4, 6, 8 and so on up to 16, seven strings from uuid to target_dataset_id. The
    // image bytes at slot 28 stay out. Tags and metadata are left out as well, yet the expected
    // error names the image bytes.
    for (flatbuffers::voffset_t slot = 4; slot <= 16; slot += 2) v1.offsets.emplace_back(slot, b.CreateString("x").Union());
    const auto image = v1.build(b);
    const auto message = RawTable{{{6, image}}, {{4, 1}}}.build(b);
    return test::gateway::finish(b, 2, message);
}

// Makes the given table the root itself, where finish() would wrap a value in an envelope with a
// proper tag. That allows envelopes with one half of the pair missing. The builder must be the one
// that created the offsets in the table.
Bytes envelope(const RawTable& table, flatbuffers::FlatBufferBuilder& b) { return test::gateway::finish_raw(b, table.build(b)); }

Bytes envelope_without_fields() {
    flatbuffers::FlatBufferBuilder b;
    return envelope(RawTable{}, b);
}

// Writes the tag even when it is 0. A written NONE without a value is refused, whereas
// image_without_image, where neither half is written, passes.
Bytes envelope_with_tag_only(std::uint8_t tag) {
    flatbuffers::FlatBufferBuilder b;
    return envelope(RawTable{{}, {{4, tag}}}, b);
}

Bytes envelope_with_value_only() {
    flatbuffers::FlatBufferBuilder b;
    const auto status = fbs::CreateProcessingInstanceStatus(b, 1).Union();
    return envelope(RawTable{{{6, status}}, {}}, b);
}

Bytes image_data_tag_without_image(std::uint8_t tag) {
    flatbuffers::FlatBufferBuilder b;
    return test::gateway::finish(b, 2, RawTable{{}, {{4, tag}}}.build(b));
}

// Mirrors image_data_none_with_value, but with no tag written at all. There the pair is complete
// and passes; here the missing tag makes it inconsistent.
Bytes image_data_value_without_tag() {
    flatbuffers::FlatBufferBuilder b;
    const auto not_a_table = b.CreateString("x");
    return test::gateway::finish(b, 2, RawTable{{{6, not_a_table.Union()}}, {}}.build(b));
}

// Ten references to one string: each is checked again, which the byte budget must count.
Bytes shared_info_string() {
    // The 40 characters are stored once but walked ten times, 400 bytes of text in total, which
    // exceeds the row's limit of 300 although the buffer holds the text once. The expected path
    // ends in info[4], so four references fit the budget and the fifth does not.
    flatbuffers::FlatBufferBuilder b;
    const auto text = b.CreateString(std::string(40, 't'));
    const std::vector<flatbuffers::Offset<flatbuffers::String>> refs(10, text);
    const auto info = b.CreateVector(refs);
    return test::gateway::finish(b, 1, fbs::CreateProcessingInstanceStatus(b, 0, 0, 0, info).Union());
}

// Some rows rest on numbers. Root offset 0xf0 is 240 in a buffer of 8 bytes. In bad_utf8, 0xc3
// opens a two-byte sequence that 0x28 cannot continue. For the depth and table limits the envelope
// is table 1, the image message 2, ImageDataV1 3 and the first metadata entry 4, one more than the
// 3 allowed. A tag without a value is refused whether it is 0, known or unknown.
const Refused kRefused[] = {
    {"three_bytes", {0x04, 0x00, 0x00}, "buffer is shorter than 4 bytes"},
    {"root_offset_past_end", {0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
     "root offset is out of bounds at GatewayEnvelope"},
    {"bad_utf8", test::gateway::image_message({1}, {"fine", "\xc3\x28"}),
     std::string{"string is not valid UTF-8 at "} + kImagePath + ".tags[1]"},
    {"missing_nul", without_nul(),
     "string is not NUL-terminated at GatewayEnvelope.message(Message::ProcessingInstanceModelDownloadCancel).node_uuid"},
    {"required_string_absent", cancel_without_article_number(),
     "required field is missing at "
     "GatewayEnvelope.message(Message::ProcessingInstanceModelDownloadCancel).article_number"},
    {"required_image_bytes_absent", image_v1_without_data(),
     std::string{"required field is missing at "} + kImagePath + ".data"},
    {"envelope_without_message", envelope_without_fields(), "required field is missing at GatewayEnvelope.message"},
    {"envelope_tag_without_value", envelope_with_tag_only(2),
     "inconsistent union: a type without a value at GatewayEnvelope.message"},
    {"envelope_written_none_without_value", envelope_with_tag_only(0),
     "inconsistent union: a type without a value at GatewayEnvelope.message"},
    {"envelope_unknown_tag_without_value", envelope_with_tag_only(9),
     "inconsistent union: a type without a value at GatewayEnvelope.message"},
    {"envelope_value_without_tag", envelope_with_value_only(),
     "inconsistent union: a value without a type at GatewayEnvelope.message"},
    {"image_tag_without_image", image_data_tag_without_image(1),
     "inconsistent union: a type without a value at "
     "GatewayEnvelope.message(Message::ProcessingInstanceImageData).data"},
    {"image_written_none_without_image", image_data_tag_without_image(0),
     "inconsistent union: a type without a value at "
     "GatewayEnvelope.message(Message::ProcessingInstanceImageData).data"},
    {"image_value_without_tag", image_data_value_without_tag(),
     "inconsistent union: a value without a type at "
     "GatewayEnvelope.message(Message::ProcessingInstanceImageData).data"},
    {"depth_limit", test::gateway::image_message({1}),
     std::string{"tables nested deeper than 3 at "} + kImagePath + ".metadata[0]", VerifyLimits{.max_depth = 3}},
    {"table_limit", test::gateway::image_message({1}),
     std::string{"more than 3 tables at "} + kImagePath + ".metadata[0]", VerifyLimits{.max_tables = 3}},
    {"checked_bytes_limit", shared_info_string(),
     "more than 300 bytes checked at GatewayEnvelope.message(Message::ProcessingInstanceStatus).info[4]",
     VerifyLimits{.max_checked_bytes = 300}},
};

// GoogleTest finds these overloads through the namespace of the argument, so they have to stay
// beside the types. They make it print a case's name in place of a dump of the object.
void PrintTo(const Refused& r, std::ostream* os) { *os << r.name; }
void PrintTo(const Valid& v, std::ostream* os) { *os << v.name; }

class VerifyRefused : public testing::TestWithParam<Refused> {};

TEST_P(VerifyRefused, NamesTheFaultAndWhereItLies) {
    const auto& param = GetParam();
    EXPECT_EQ(error_of(param.bytes, param.limits), param.error);
}

INSTANTIATE_TEST_SUITE_P(MessageSchema, VerifyRefused, testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(MessageSchema, EveryTruncationIsRefused) {
    const auto whole = test::gateway::image_message({1, 2, 3, 4, 5}, {"tag"});
    // Establishes that the untouched message passes; otherwise the loop could succeed for an
    // unrelated reason.
    ASSERT_TRUE(verify_message(whole));
    for (std::size_t size = 0; size < whole.size(); ++size) {
        // Copies the prefix into a vector of its own size. A shorter span over the whole message
        // would leave the missing bytes readable just behind its end.
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
        EXPECT_FALSE(verify_message(cut)) << "verified the first " << size << " bytes";
    }
}

// Reading in place from an odd address would be undefined: such a buffer is refused, not read.
TEST(MessageSchema, MisalignedBufferIsRefused) {
    const auto message = test::gateway::status_message();
    // The vector's storage is aligned, so starting one byte in gives an odd address. The bytes are
    // those of a message that otherwise verifies, which leaves alignment as the sole reason to
    // refuse it.
    Bytes shifted(message.size() + 1);
    std::copy(message.begin(), message.end(), shifted.begin() + 1);
    const auto verified = verify_message(std::span<const std::uint8_t>{shifted.data() + 1, message.size()});
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), "buffer is not aligned for reading in place");
}

// Buffers around the runtime's 2 GiB limit are refused as values: its verifier would assert.
// The pages are reserved, never written, so nothing of them is committed.
TEST(MessageSchema, SizesNearTwoGibibytesAreRefusedWithoutAsserting) {
    constexpr std::size_t kMapped = (std::size_t{1} << 31) + 4096;
    // Anonymous pages read as zeros, so a buffer that gets past the size check presents a root
    // offset of 0.
    void* mapped = ::mmap(nullptr, kMapped, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto* base = static_cast<const std::uint8_t*>(mapped);
    struct Case {
        std::size_t size;
        std::string error;
    };
    // The boundary lies between the first two rows: 2147483646 bytes pass the size check and fail
    // on the zero root offset, while 2147483647 is refused for its size. The other two lie at and
    // just above 2 GiB, where a signed 32-bit size would overflow.
    const Case cases[] = {
        {(std::size_t{1} << 31) - 2, "root offset is out of bounds at GatewayEnvelope"},
        {(std::size_t{1} << 31) - 1, "buffer of 2147483647 bytes is larger than any valid message"},
        {std::size_t{1} << 31, "buffer of 2147483648 bytes is larger than any valid message"},
        {kMapped, "buffer of 2147487744 bytes is larger than any valid message"},
    };
    for (const auto& c : cases) {
        const auto verified = verify_message(std::span<const std::uint8_t>{base, c.size});
        ASSERT_FALSE(verified) << c.size;
        EXPECT_EQ(verified.error().message(), c.error);
    }
    ::munmap(mapped, kMapped);
}

// --- Download requests.

struct DatasetText {
    const char* name;
    std::string text;
};
void PrintTo(const DatasetText& d, std::ostream* os) { *os << d.name; }

// The 16 bytes in the order the digits are written: "0b5d8f7e" gives 0b 5d 8f 7e, with no byte
// swapping in the leading groups.
constexpr auto kDatasetBytes = std::to_array<std::uint8_t>(
    {0x0b, 0x5d, 0x8f, 0x7e, 0x1a, 0x2b, 0x4c, 0x3d, 0x8e, 0x9f, 0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5});

// Spellings of one id, differing in case, hyphens and wrapping, that all have to yield
// kDatasetBytes.
const DatasetText kAcceptedDatasets[] = {
    {"hyphenated", "0b5d8f7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5"},
    {"upper_case", "0B5D8F7E-1A2B-4C3D-8E9F-A0B1C2D3E4F5"},
    {"braced", "{0b5d8f7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5}"},
    {"urn", "urn:uuid:0b5d8f7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5"},
    {"bare_digits", "0b5d8f7e1a2b4c3d8e9fa0b1c2d3e4f5"},
};

// Several rows have the length of an accepted form, so a length check alone would let them
// through: the misplaced hyphen and the leading space keep 36 characters, and the unclosed brace
// keeps the 38 of the braced form. The urn prefix is accepted before the hyphenated form but not
// before bare digits.
const DatasetText kRefusedDatasets[] = {
    {"thirteen_chars", "0b5d8f7e-1a2b"},
    {"empty", ""},
    {"non_hex_digit", "0b5d8f7e-1a2b-4c3d-8e9f-a0b1c2d3e4fg"},
    {"hyphen_misplaced", "0b5d8f7e1-a2b-4c3d-8e9f-a0b1c2d3e4f5"},
    {"urn_around_bare_digits", "urn:uuid:0b5d8f7e1a2b4c3d8e9fa0b1c2d3e4f5"},
    {"unclosed_brace", "{0b5d8f7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5-"},
    {"hyphenated_with_space", " 0b5d8f7e-1a2b-4c3d-8e9f-a0b1c2d3e4f"},
};

// The message has to be a download start, since the accessor's result is dereferenced unchecked.
// Callers pass a temporary buffer and read the request after it is gone, so a request must own its
// strings and not point into the message.
util::Result<ModelDownloadRequest> parse(const Bytes& bytes) {
    const auto verified = verify_message(bytes);
    // A message that fails verification means broken test input, so it is thrown and not returned
    // as if parsing had failed.
    if (!verified) throw std::runtime_error{verified.error().message()};
    return parse_model_download_start(*(*verified)->message_as_ProcessingInstanceModelDownloadStart());
}

class AcceptedDataset : public testing::TestWithParam<DatasetText> {};
// Passes variant 1 and expects PRIMARY, so the dataset's spelling is shown not to disturb the
// fields around it.
TEST_P(AcceptedDataset, ParsesToTheSameId) {
    const auto request = parse(test::gateway::download_start("node-7", GetParam().text, 1));
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_TRUE(std::equal(request->dataset_id.begin(), request->dataset_id.end(), kDatasetBytes.begin()));
    EXPECT_EQ(request->node_uuid, "node-7");
    EXPECT_EQ(request->variant, fbs::ModelVariant::PRIMARY);
}
INSTANTIATE_TEST_SUITE_P(MessageSchema, AcceptedDataset, testing::ValuesIn(kAcceptedDatasets),
                         [](const auto& info) { return std::string{info.param.name}; });

class RefusedDataset : public testing::TestWithParam<DatasetText> {};
// The same text is expected for the different kinds of malformed id; it does not say what was
// wrong with the id.
TEST_P(RefusedDataset, FailsWithTheDatasetText) {
    const auto request = parse(test::gateway::download_start("node-7", GetParam().text));
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error().message(), "Failed to parse dataset id");
}
INSTANTIATE_TEST_SUITE_P(MessageSchema, RefusedDataset, testing::ValuesIn(kRefusedDatasets),
                         [](const auto& info) { return std::string{info.param.name}; });

// Variants 0 and 1 have names and 2 does not. With both fields bad the dataset error is the one
// reported, which fixes the order of the two checks.
TEST(MessageSchema, ModelVariantIsReadAfterTheDataset) {
    const std::string good = "0b5d8f7e-1a2b-4c3d-8e9f-a0b1c2d3e4f5";
    EXPECT_EQ(parse(test::gateway::download_start("n", good, 0))->variant, fbs::ModelVariant::LATEST);
    const auto bad_variant = parse(test::gateway::download_start("n", good, 2));
    ASSERT_FALSE(bad_variant);
    EXPECT_EQ(bad_variant.error().message(), "Failed to parse model variant");
    const auto both_bad = parse(test::gateway::download_start("n", "nope", 2));
    ASSERT_FALSE(both_bad);
    EXPECT_EQ(both_bad.error().message(), "Failed to parse dataset id");
}

// --- Hub-to-device messages.

const fbs::HubEnvelope* read_hub(std::span<const std::uint8_t> bytes) {
    // Uses the library's own verifier, so what the hub builds is judged independently of
    // verify_message, which reads the other direction.
    flatbuffers::Verifier verifier{bytes.data(), bytes.size()};
    // A null identifier tells the verifier not to look for a file identifier.
    if (!verifier.VerifyBuffer<fbs::HubEnvelope>(nullptr)) return nullptr;
    return flatbuffers::GetRoot<fbs::HubEnvelope>(bytes.data());
}

// FlatBuffers leaves out a scalar equal to its default and readers fill it in again, so status 0
// has to read as 0 while its slot stays absent, and status 3 has to be present.
TEST(MessageSchema, StatusIsBuiltWithoutADefaultStatusField) {
    // Shared by both passes of the loop, so the second build has to start from a cleared builder.
    flatbuffers::FlatBufferBuilder builder;
    for (const std::uint8_t status : {0, 3}) {
        const auto built = build_model_download_status(builder, "node-1", status);
        ASSERT_TRUE(built);
        const auto* hub = read_hub(*built);
        ASSERT_NE(hub, nullptr);
        EXPECT_EQ(hub->message_type(), fbs::HubMessage::ModelDownloadStatus);
        const auto* message = hub->message_as_ModelDownloadStatus();
        EXPECT_EQ(message->node_uuid()->str(), "node-1");
        EXPECT_EQ(message->status(), status);
        // Generated tables inherit privately from flatbuffers::Table, hence the cast to reach the
        // vtable lookup. The accessor could not tell an absent status from a stored 0.
        const auto* table = reinterpret_cast<const flatbuffers::Table*>(message);
        EXPECT_EQ(table->GetOptionalFieldOffset(fbs::ModelDownloadStatus::VT_STATUS) != 0, status != 0);
        // No identifier, no size prefix: the root offset comes first.
        EXPECT_EQ(flatbuffers::ReadScalar<flatbuffers::uoffset_t>(built->data()) % 4, 0U);
    }
}

TEST(MessageSchema, DataCarriesTheModelAndTheBuilderIsReused) {
    flatbuffers::FlatBufferBuilder builder;
    // Leaves a longer message in the builder first; remains of it would show up in the data
    // message built next.
    ASSERT_TRUE(build_model_download_status(builder, "a-much-longer-node-id-than-the-next", 1));
    // Includes 0 and 255, so a blob handled as text or cut at a NUL would not match.
    const Bytes blob{0, 1, 2, 255};
    const auto built = build_model_download_data(builder, "node-2", "defects v3", blob);
    ASSERT_TRUE(built);
    const auto* hub = read_hub(*built);
    ASSERT_NE(hub, nullptr);
    // Stops the test on a wrong tag, because the accessor below would then return null.
    ASSERT_EQ(hub->message_type(), fbs::HubMessage::ModelDownloadData);
    const auto* data = hub->message_as_ModelDownloadData();
    EXPECT_EQ(data->node_uuid()->str(), "node-2");
    EXPECT_EQ(data->name()->str(), "defects v3");
    EXPECT_EQ(Bytes(data->blob()->begin(), data->blob()->end()), blob);
}

// A blob of 2^31 bytes alone exceeds what one FlatBuffer can hold, so the build has to return an
// error before copying it. The model is a reserved mapping, which avoids needing 2 GiB of memory.
TEST(MessageSchema, ModelTooLargeForOneMessageIsRefused) {
    constexpr std::size_t kSize = std::size_t{1} << 31;
    void* mapped = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    flatbuffers::FlatBufferBuilder builder;
    const auto built = build_model_download_data(builder, "node", "huge",
                                                 std::span<const std::uint8_t>{static_cast<const std::uint8_t*>(mapped), kSize});
    ::munmap(mapped, kSize);
    // The mapping is released before these checks, so an early return from a failed assertion does
    // not leave it behind.
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "Failed to build model data: the model does not fit in one message");
}

// --- Names.

TEST(MessageSchema, EnumerationNames) {
    // A number without an enumerator is kept in the text, as in "<UNKNOWN 2>", so that an
    // unexpected value from a device can still be identified.
    EXPECT_EQ(model_variant_name(0), "LATEST");
    EXPECT_EQ(model_variant_name(1), "PRIMARY");
    EXPECT_EQ(model_variant_name(2), "<UNKNOWN 2>");
    EXPECT_EQ(image_data_union_name(0), "NONE");
    EXPECT_EQ(image_data_union_name(1), "ImageDataV1");
    EXPECT_EQ(image_data_union_name(200), "<UNKNOWN 200>");

    // The ordered variant keeps insertion order, so the dump can be compared as one string; the
    // plain json type would sort the keys.
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    data_format_to_json(object, "png", fbs::DataFormat::PNG);
    data_format_to_json(object, "bmp", fbs::DataFormat::BMP);
    data_format_to_json(object, "jpg", fbs::DataFormat::JPG);
    data_format_to_json(object, "other", static_cast<fbs::DataFormat>(7));
    EXPECT_EQ(object.dump(), R"({"png":"PNG","bmp":"BMP","jpg":"JPG","other":"<UNKNOWN 7>"})");
}

}  // namespace
}  // namespace kestrino::device_message
