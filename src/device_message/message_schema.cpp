/*
 * Checks that a received buffer holds a well-formed gateway envelope, and builds outgoing ones.
 * Constant tables describe the schema from the innermost table outwards, and a walk follows them
 * through the buffer, keeping a path for fault texts and counters for its limits. A pointer for
 * reading in place is handed out only after the walk and the runtime's verifier have both accepted
 * the buffer; parsing a download request relies on that. The message builders test sizes first,
 * then fill the caller's builder and return a view into it.
 */
#include "device_message/message_schema.hpp"

#include "util/utf8.hpp"
#include "util/uuid_text.hpp"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <iterator>
#include <vector>

namespace kestrino::device_message {

namespace {

using flatbuffers::soffset_t;
using flatbuffers::uoffset_t;
using flatbuffers::voffset_t;

// The schema as the verification pass walks it. The runtime's generated verifier knows the same
// layout but neither checks UTF-8 nor union consistency nor tells where a fault lies, so the walk
// is ours; the runtime's range checks do the bounds and alignment work inside it.
enum class Kind : std::uint8_t { u8, u32, string, strings, bytes, tables, union_value };

struct TableSpec;
struct UnionSpec;

// One row of a table's layout. `table` must be set for Kind::tables and `variants` for
// Kind::union_value, as the walk dereferences them without a null test.
struct FieldSpec {
    std::string_view name;
    voffset_t slot;
    Kind kind;
    // Has an effect only on kinds stored by reference; an absent u8 or u32 passes, since reading
    // it then gives the schema's default.
    bool required = false;
    const TableSpec* table = nullptr;   // element table of a vector of tables
    const UnionSpec* variants = nullptr;  // of a union value; its tag sits in the slot before
};

// Views an array it does not own, so the field arrays have static storage. The walk visits the
// rows in array order.
struct TableSpec {
    std::span<const FieldSpec> fields;
};

struct Variant {
    std::string_view label;
    const TableSpec* table;
};

struct UnionSpec {
    std::span<const Variant> variants;  // tag n names variants[n - 1]
};

using fbs::GatewayEnvelope;
using fbs::ImageDataV1;
using fbs::KeyValue;
using fbs::ProcessingInstanceImageData;
using fbs::ProcessingInstanceModelDownloadCancel;
using fbs::ProcessingInstanceModelDownloadStart;
using fbs::ProcessingInstanceStatus;
using fbs::ProcessInstanceMessageImageDataTransferStatus;

constexpr std::array kKeyValueFields{
    FieldSpec{"key", KeyValue::VT_KEY, Kind::string, true},
    FieldSpec{"value", KeyValue::VT_VALUE, Kind::string, true},
};
constexpr TableSpec kKeyValue{kKeyValueFields};

constexpr std::array kImageDataV1Fields{
    FieldSpec{"uuid", ImageDataV1::VT_UUID, Kind::string, true},
    FieldSpec{"camera_article_number", ImageDataV1::VT_CAMERA_ARTICLE_NUMBER, Kind::string, true},
    FieldSpec{"camera_serial_number", ImageDataV1::VT_CAMERA_SERIAL_NUMBER, Kind::string, true},
    FieldSpec{"uploader_article_number", ImageDataV1::VT_UPLOADER_ARTICLE_NUMBER, Kind::string, true},
    FieldSpec{"uploader_serial_number", ImageDataV1::VT_UPLOADER_SERIAL_NUMBER, Kind::string, true},
    FieldSpec{"uploader_user_defined_name", ImageDataV1::VT_UPLOADER_USER_DEFINED_NAME, Kind::string, true},
    FieldSpec{"target_dataset_id", ImageDataV1::VT_TARGET_DATASET_ID, Kind::string, true},
    FieldSpec{"tags", ImageDataV1::VT_TAGS, Kind::strings},
    FieldSpec{"width", ImageDataV1::VT_WIDTH, Kind::u32},
    FieldSpec{"height", ImageDataV1::VT_HEIGHT, Kind::u32},
    FieldSpec{"channels", ImageDataV1::VT_CHANNELS, Kind::u32},
    FieldSpec{"data_format", ImageDataV1::VT_DATA_FORMAT, Kind::u8},
    FieldSpec{"data", ImageDataV1::VT_DATA, Kind::bytes, true},
    FieldSpec{"metadata", ImageDataV1::VT_METADATA, Kind::tables, false, &kKeyValue},
};
constexpr TableSpec kImageDataV1{kImageDataV1Fields};

constexpr std::array kImageDataVariants{Variant{"ImageData::ImageDataV1", &kImageDataV1}};
constexpr UnionSpec kImageDataUnion{kImageDataVariants};

// `data_type` has to stay ahead of `data`, because the walk reads the tag byte directly when it
// reaches the value. The value is not required, so a table with neither field passes.
constexpr std::array kImageDataFields{
    FieldSpec{"data_type", ProcessingInstanceImageData::VT_DATA_TYPE, Kind::u8},
    FieldSpec{"data", ProcessingInstanceImageData::VT_DATA, Kind::union_value, false, nullptr, &kImageDataUnion},
};
constexpr TableSpec kImageData{kImageDataFields};

constexpr std::array kStatusFields{
    FieldSpec{"id", ProcessingInstanceStatus::VT_ID, Kind::u32},
    FieldSpec{"value", ProcessingInstanceStatus::VT_VALUE, Kind::u32},
    FieldSpec{"state", ProcessingInstanceStatus::VT_STATE, Kind::u8},
    FieldSpec{"info", ProcessingInstanceStatus::VT_INFO, Kind::strings},
};
constexpr TableSpec kStatus{kStatusFields};

constexpr std::array kTransferStatusFields{
    FieldSpec{"status", ProcessInstanceMessageImageDataTransferStatus::VT_STATUS, Kind::u8},
};
constexpr TableSpec kTransferStatus{kTransferStatusFields};

// The required strings let parse_model_download_start dereference `node_uuid` and `dataset_id`
// without a null test. Any byte passes as `model_type` here; that function tests its range.
constexpr std::array kDownloadStartFields{
    FieldSpec{"node_uuid", ProcessingInstanceModelDownloadStart::VT_NODE_UUID, Kind::string, true},
    FieldSpec{"dataset_id", ProcessingInstanceModelDownloadStart::VT_DATASET_ID, Kind::string, true},
    FieldSpec{"model_type", ProcessingInstanceModelDownloadStart::VT_MODEL_TYPE, Kind::u8},
    FieldSpec{"serial_number", ProcessingInstanceModelDownloadStart::VT_SERIAL_NUMBER, Kind::string, true},
    FieldSpec{"article_number", ProcessingInstanceModelDownloadStart::VT_ARTICLE_NUMBER, Kind::string, true},
};
constexpr TableSpec kDownloadStart{kDownloadStartFields};

constexpr std::array kDownloadCancelFields{
    FieldSpec{"node_uuid", ProcessingInstanceModelDownloadCancel::VT_NODE_UUID, Kind::string, true},
    FieldSpec{"serial_number", ProcessingInstanceModelDownloadCancel::VT_SERIAL_NUMBER, Kind::string, true},
    FieldSpec{"article_number", ProcessingInstanceModelDownloadCancel::VT_ARTICLE_NUMBER, Kind::string, true},
};
constexpr TableSpec kDownloadCancel{kDownloadCancelFields};

// The order must match the numbers of fbs::Message: tag 2 takes the second entry, so a misplaced
// table is checked against the wrong fields.
constexpr std::array kMessageVariants{
    Variant{"Message::ProcessingInstanceStatus", &kStatus},
    Variant{"Message::ProcessingInstanceImageData", &kImageData},
    Variant{"Message::ProcessInstanceMessageImageDataTransferStatus", &kTransferStatus},
    Variant{"Message::ProcessingInstanceModelDownloadStart", &kDownloadStart},
    Variant{"Message::ProcessingInstanceModelDownloadCancel", &kDownloadCancel},
};
constexpr UnionSpec kMessageUnion{kMessageVariants};

constexpr std::array kEnvelopeFields{
    FieldSpec{"message_type", GatewayEnvelope::VT_MESSAGE_TYPE, Kind::u8},
    FieldSpec{"message", GatewayEnvelope::VT_MESSAGE, Kind::union_value, true, nullptr, &kMessageUnion},
};
constexpr TableSpec kEnvelope{kEnvelopeFields};

// One step of the path to a fault.
struct Step {
    enum class Type : std::uint8_t { field, variant, index } type;
    std::string_view name;
    uoffset_t index = 0;
};

// One verification of one buffer (at most FLATBUFFERS_MAX_BUFFER_SIZE - 1 bytes, which the
// runtime's verifier requires). Each check returns false after recording the fault.
class Walk {
public:
    // Keeps a pointer to the bytes, not a copy, so the buffer must outlive the walk.
    Walk(std::span<const std::uint8_t> bytes, const VerifyLimits& limits)
        : buf_{bytes.data()}, limits_{limits}, verifier_{bytes.data(), bytes.size(), options(limits)} {}

    // The first four bytes hold the envelope's offset from position 0, which is therefore also its
    // position. VerifyOffset returns 0 for a fault.
    bool root() {
        if (!charge(sizeof(uoffset_t))) return false;
        const auto offset = verifier_.VerifyOffset(0);
        if (offset == 0) return fail("root offset is out of bounds");
        return table(offset, kEnvelope);
    }

    std::string fault() const { return fault_; }

private:
    // The runtime's verifier counts depth and tables under the same limits. The walk tests its own
    // counters first, so the fault names the limit that was exceeded.
    static flatbuffers::Verifier::Options options(const VerifyLimits& limits) {
        flatbuffers::Verifier::Options o;
        o.max_depth = limits.max_depth;
        o.max_tables = limits.max_tables;
        o.check_alignment = true;
        return o;
    }

    // Writes out the steps held at that moment, for example
    // "GatewayEnvelope.message(Message::ProcessingInstanceImageData).data(ImageData::ImageDataV1).tags[2]".
    // Steps are popped only on success, so the path still leads to the fault. The result is false
    // so that a check can end with it.
    bool fail(std::string_view what) {
        std::string path = "GatewayEnvelope";
        for (const auto& step : path_) {
            switch (step.type) {
                case Step::Type::field: fmt::format_to(std::back_inserter(path), ".{}", step.name); break;
                case Step::Type::variant: fmt::format_to(std::back_inserter(path), "({})", step.name); break;
                case Step::Type::index: fmt::format_to(std::back_inserter(path), "[{}]", step.index); break;
            }
        }
        fault_ = fmt::format("{} at {}", what, path);
        return false;
    }

    // Counts work, not distinct bytes: a target reached through several offsets is charged at each
    // visit, which bounds the walk even when a small buffer shares one long string many times.
    bool charge(std::size_t bytes) {
        checked_ += bytes;
        return checked_ <= limits_.max_checked_bytes ||
               fail(fmt::format("more than {} bytes checked", limits_.max_checked_bytes));
    }

    // The envelope has depth 1, its message 2, an ImageDataV1 3 and a KeyValue 4, so a `max_depth`
    // of 3 refuses an image with a metadata entry.
    bool table(std::size_t at, const TableSpec& spec) {
        if (++depth_ > limits_.max_depth) return fail(fmt::format("tables nested deeper than {}", limits_.max_depth));
        if (++tables_ > limits_.max_tables) return fail(fmt::format("more than {} tables", limits_.max_tables));
        const auto* start = buf_ + at;
        if (!verifier_.VerifyTableStart(start)) return fail("table is out of bounds or misaligned");
        // The stored offset is signed and is subtracted from the table's position. A negative one
        // wraps in the cast and back in the subtraction: position 100 with -20 gives 120.
        const auto vtable = at - static_cast<std::size_t>(flatbuffers::ReadScalar<soffset_t>(start));
        if (!charge(sizeof(soffset_t) + flatbuffers::ReadScalar<voffset_t>(buf_ + vtable))) return false;
        const auto& t = *reinterpret_cast<const flatbuffers::Table*>(start);
        for (const auto& field_spec : spec.fields) {
            path_.push_back({Step::Type::field, field_spec.name});
            if (!field(t, at, field_spec)) return false;
            path_.pop_back();
        }
        // Lowers the runtime verifier's depth, which VerifyTableStart raised; otherwise sibling
        // tables would add up as if nested.
        verifier_.EndTable();
        --depth_;
        return true;
    }

    bool field(const flatbuffers::Table& t, std::size_t at, const FieldSpec& spec) {
        const auto offset = t.GetOptionalFieldOffset(spec.slot);
        const auto* start = buf_ + at;
        switch (spec.kind) {
            case Kind::u8:
                if (offset == 0) return true;
                return (charge(1) && verifier_.VerifyField<std::uint8_t>(start, offset, 1)) ||
                       fail("field is out of bounds");
            case Kind::u32:
                if (offset == 0) return true;
                return (charge(4) && verifier_.VerifyField<std::uint32_t>(start, offset, 4)) ||
                       fail("field is out of bounds or misaligned");
            default: break;
        }

        std::uint8_t tag = 0;
        if (spec.kind == Kind::union_value) {
            // The tag field was checked as the field before this one. A pair is consistent when both
            // of its fields are written or neither is, whatever the tag says: a tag written as NONE
            // still needs its value, and a value needs a written tag.
            const auto tag_offset = t.GetOptionalFieldOffset(static_cast<voffset_t>(spec.slot - 2));
            // Vtable entries are two bytes wide, so a value in slot 6 has its tag in slot 4. An
            // unwritten tag leaves 0, the same as NONE.
            if (tag_offset != 0) tag = buf_[at + tag_offset];
            if (tag_offset == 0 && offset != 0) return fail("inconsistent union: a value without a type");
            if (tag_offset != 0 && offset == 0) return fail("inconsistent union: a type without a value");
        }
        // Half-written unions have been refused by now, so a union that gets here without an
        // offset has no tag either.
        if (offset == 0) return !spec.required || fail("required field is missing");

        const auto target = reference(at + offset);
        if (!target) return false;
        switch (spec.kind) {
            case Kind::string: return string(*target);
            case Kind::bytes: return vector(*target, 1).has_value();
            case Kind::strings: return elements(*target, [this](std::size_t element) { return string(element); });
            case Kind::tables:
                return elements(*target, [this, &spec](std::size_t element) { return table(element, *spec.table); });
            case Kind::union_value: {
                // A tag that names no variant (NONE, or past the last) passes without its value
                // being looked at.
                if (tag == 0 || tag > spec.variants->variants.size()) return true;
                const auto& variant = spec.variants->variants[tag - 1];
                path_.push_back({Step::Type::variant, variant.label});
                if (!table(*target, *variant.table)) return false;
                path_.pop_back();
                return true;
            }
            default: return true;
        }
    }

    // The position an offset at `at` refers to.
    std::optional<std::size_t> reference(std::size_t at) {
        if (!charge(sizeof(uoffset_t))) return std::nullopt;
        const auto offset = verifier_.VerifyOffset(at);
        if (offset == 0) {
            fail("offset is out of bounds or misaligned");
            return std::nullopt;
        }
        // Offsets count from the place where they are stored: 24 read at position 40 leads to 64.
        return at + offset;
    }

    // The element count of a vector at `at` whose elements are `element_size` bytes.
    std::optional<uoffset_t> vector(std::size_t at, std::size_t element_size) {
        if (!verifier_.Verify<uoffset_t>(at)) {
            fail("vector or string is out of bounds or misaligned");
            return std::nullopt;
        }
        const auto count = flatbuffers::ReadScalar<uoffset_t>(buf_ + at);
        // Widened before multiplying: with a 64-bit size_t, 0x40000000 elements of 4 bytes give
        // 0x100000000 and not a product cut to 0.
        const auto bytes = sizeof(uoffset_t) + std::size_t{count} * element_size;
        // Charged before the range test, so a huge count may be reported as over the byte limit
        // rather than past the end.
        if (!charge(bytes)) return std::nullopt;
        if (count >= FLATBUFFERS_MAX_BUFFER_SIZE / element_size || !verifier_.Verify(at, bytes)) {
            fail("vector or string runs past the end of the buffer");
            return std::nullopt;
        }
        return count;
    }

    // Walks a vector of offsets and gives `check` the position each one leads to. An empty vector
    // passes; the first bad element ends the walk.
    template <class Check>
    bool elements(std::size_t at, Check check) {
        const auto count = vector(at, sizeof(uoffset_t));
        if (!count) return false;
        for (uoffset_t i = 0; i < *count; ++i) {
            path_.push_back({Step::Type::index, {}, i});
            // The elements follow the 4-byte count: with the vector at 40, element 2 is stored at
            // 40 + 4 + 8 = 52.
            const auto element = reference(at + sizeof(uoffset_t) + std::size_t{i} * sizeof(uoffset_t));
            if (!element || !check(*element)) return false;
            path_.pop_back();
        }
        return true;
    }

    // The stored length leaves out the terminator. A length of 3 at position 40 puts the text at
    // 44 to 46 and the NUL at 47, which `vector` has not covered.
    bool string(std::size_t at) {
        const auto length = vector(at, 1);
        if (!length) return false;
        const auto end = at + sizeof(uoffset_t) + *length;
        if (!charge(1) || !verifier_.Verify(end, 1) || buf_[end] != '\0')
            return fail("string is not NUL-terminated");
        const std::string_view text{reinterpret_cast<const char*>(buf_ + at + sizeof(uoffset_t)), *length};
        return util::is_valid_utf8(text) || fail("string is not valid UTF-8");
    }

    const std::uint8_t* buf_;
    VerifyLimits limits_;
    flatbuffers::Verifier verifier_;
    std::vector<Step> path_;
    std::string fault_;
    std::uint64_t checked_ = 0;
    // Tables open at the moment. A failure leaves it raised, which has no effect because the walk
    // ends there.
    unsigned depth_ = 0;
    // Tables visited in total; one reached through two offsets counts twice.
    unsigned tables_ = 0;
};

std::string unknown_name(std::uint8_t value) { return fmt::format("<UNKNOWN {}>", value); }

// Messages of more than this are refused before the builder, which asserts past 2 GiB, sees them:
// the strings' and vector's own fields and the tables need far less than the margin.
constexpr std::size_t kBuildMargin = 4096;

// Compares with what is left instead of adding first, so the sum cannot overflow. With a limit of
// 2147483647 the parts may come to 2147479551 bytes together; one more is refused.
bool fits_one_buffer(std::initializer_list<std::size_t> parts) {
    std::size_t total = kBuildMargin;
    for (auto part : parts) {
        if (part > FLATBUFFERS_MAX_BUFFER_SIZE - total) return false;
        total += part;
    }
    return true;
}

}  // namespace

// Tests against the runtime's widest scalar, which covers the narrower ones too. With an alignment
// of 8, address 0x1008 passes and 0x100c does not.
bool aligned_for_reading(const void* data) noexcept {
    return reinterpret_cast<std::uintptr_t>(data) % alignof(flatbuffers::largest_scalar_t) == 0;
}

util::Result<const fbs::GatewayEnvelope*> verify_message(std::span<const std::uint8_t> bytes) {
    return verify_message(bytes, VerifyLimits{});
}

// The result points into `bytes`, so the buffer must stay alive and unchanged while the message is
// read. Length, alignment and size are tested first because the walk and the runtime's verifier
// presuppose them.
util::Result<const fbs::GatewayEnvelope*> verify_message(std::span<const std::uint8_t> bytes,
                                                         const VerifyLimits& limits) {
    if (bytes.size() < sizeof(uoffset_t))
        return util::Error{"buffer is shorter than 4 bytes", util::ErrorKind::invalid_input};
    // Reads in place are only defined on a suitably aligned base; the offsets inside are checked
    // against it.
    if (!aligned_for_reading(bytes.data()))
        return util::Error{"buffer is not aligned for reading in place", util::ErrorKind::invalid_input};
    // The runtime's verifier asserts on a buffer of its maximum size or more.
    if (bytes.size() >= FLATBUFFERS_MAX_BUFFER_SIZE)
        return util::Error{fmt::format("buffer of {} bytes is larger than any valid message", bytes.size()),
                           util::ErrorKind::invalid_input};
    Walk walk{bytes, limits};
    // The walk goes first because its fault names the place, while the runtime's pass only answers
    // yes or no.
    if (!walk.root()) return util::Error{walk.fault(), util::ErrorKind::invalid_input};
    // The runtime's own pass as a second opinion on the structure.
    flatbuffers::Verifier verifier{bytes.data(), bytes.size(), limits.max_depth, limits.max_tables};
    if (!fbs::VerifyGatewayEnvelopeBuffer(verifier))
        return util::Error{"message failed verification", util::ErrorKind::invalid_input};
    return fbs::GetGatewayEnvelope(bytes.data());
}

// Needs a message that verify_message accepted, as the strings are dereferenced without a null
// test. The node id stays text, while the dataset id must parse as a UUID.
util::Result<ModelDownloadRequest> parse_model_download_start(const fbs::ProcessingInstanceModelDownloadStart& start) {
    ModelDownloadRequest request;
    request.node_uuid = start.node_uuid()->str();
    const auto dataset = util::parse_uuid(start.dataset_id()->string_view());
    if (!dataset) return util::Error{"Failed to parse dataset id", util::ErrorKind::invalid_input};
    request.dataset_id = *dataset;
    // The field can hold any byte the sender wrote, so its number is compared with the highest
    // variant before it is kept.
    const auto variant = static_cast<std::uint8_t>(start.model_type());
    if (variant > static_cast<std::uint8_t>(fbs::ModelVariant::MAX))
        return util::Error{"Failed to parse model variant", util::ErrorKind::invalid_input};
    request.variant = static_cast<fbs::ModelVariant>(variant);
    return request;
}

// Takes a plain number because the builders below use tags of fbs::HubMessage while the field has
// the type fbs::Message. The cast keeps the number, so a reader must know which enum applies.
flatbuffers::Offset<fbs::GatewayEnvelope> create_gateway_envelope(flatbuffers::FlatBufferBuilder& builder,
                                                                  std::uint8_t tag,
                                                                  flatbuffers::Offset<void> message) {
    return fbs::CreateGatewayEnvelope(builder, static_cast<fbs::Message>(tag), message);
}

// Both strings are finished before the table begins, since the builder cannot nest objects. For
// the same reason, call this before starting the vector or table that refers to the result.
flatbuffers::Offset<fbs::KeyValue> create_key_value(flatbuffers::FlatBufferBuilder& builder, std::string_view key,
                                                    std::string_view value) {
    const auto k = builder.CreateString(key.data(), key.size());
    const auto v = builder.CreateString(value.data(), value.size());
    return fbs::CreateKeyValue(builder, k, v);
}

// Returns a view into the builder's memory, valid until the builder is used again or destroyed. A
// refusal comes before Clear and leaves the builder's earlier content in place.
util::Result<std::span<const std::uint8_t>> build_model_download_status(flatbuffers::FlatBufferBuilder& builder,
                                                                        std::string_view node_uuid,
                                                                        std::uint8_t status) {
    if (!fits_one_buffer({node_uuid.size()}))
        return util::Error{"Failed to build model download status: the node uuid is too large",
                           util::ErrorKind::invalid_input};
    builder.Clear();
    const auto node = builder.CreateString(node_uuid.data(), node_uuid.size());
    const auto message = fbs::CreateModelDownloadStatus(builder, node, status);
    builder.Finish(create_gateway_envelope(builder, static_cast<std::uint8_t>(fbs::HubMessage::ModelDownloadStatus),
                                           message.Union()));
    return std::span<const std::uint8_t>{builder.GetBufferPointer(), builder.GetSize()};
}

// The result has the same lifetime as that of build_model_download_status. The sizes are tested
// together, since each may fit alone while their sum does not.
util::Result<std::span<const std::uint8_t>> build_model_download_data(flatbuffers::FlatBufferBuilder& builder,
                                                                      std::string_view node_uuid,
                                                                      std::string_view name,
                                                                      std::span<const std::uint8_t> blob) {
    if (!fits_one_buffer({node_uuid.size(), name.size(), blob.size()}))
        return util::Error{"Failed to build model data: the model does not fit in one message",
                           util::ErrorKind::invalid_input};
    builder.Clear();
    const auto node = builder.CreateString(node_uuid.data(), node_uuid.size());
    const auto model_name = builder.CreateString(name.data(), name.size());
    const auto data = builder.CreateVector(blob.data(), blob.size());
    const auto message = fbs::CreateModelDownloadData(builder, node, model_name, data);
    builder.Finish(create_gateway_envelope(builder, static_cast<std::uint8_t>(fbs::HubMessage::ModelDownloadData),
                                           message.Union()));
    return std::span<const std::uint8_t>{builder.GetBufferPointer(), builder.GetSize()};
}

// Takes a raw byte so that a code outside the enum can still be shown: 1 gives "PRIMARY", 7 gives
// "<UNKNOWN 7>".
std::string model_variant_name(std::uint8_t value) {
    switch (value) {
        case 0: return "LATEST";
        case 1: return "PRIMARY";
        default: return unknown_name(value);
    }
}

std::string image_data_union_name(std::uint8_t value) {
    switch (value) {
        case 0: return "NONE";
        case 1: return "ImageDataV1";
        default: return unknown_name(value);
    }
}

// Uses the same codes as core::image_file_path does for file extensions; a format added only here
// would get the extension "unknown" there.
std::string data_format_name(std::uint8_t value) {
    switch (value) {
        case 0: return "PNG";
        case 1: return "BMP";
        case 2: return "JPG";
        default: return unknown_name(value);
    }
}

// Replaces a value already under `key`. A null `object` becomes an object, while an array or plain
// value makes the library throw.
void data_format_to_json(nlohmann::json& object, std::string_view key, fbs::DataFormat format) {
    object[std::string{key}] = data_format_name(static_cast<std::uint8_t>(format));
}

// Needs its own overload because ordered_json is a different type. It keeps keys in insertion
// order, and a key set again keeps its place.
void data_format_to_json(nlohmann::ordered_json& object, std::string_view key, fbs::DataFormat format) {
    object[std::string{key}] = data_format_name(static_cast<std::uint8_t>(format));
}

}  // namespace kestrino::device_message
