/*
 * Reads ZIP archives from a file. ZipReader::open finds the end record, checks the central
 * directory's place and loads its records as entries. An entry then goes through open_entry, which
 * checks it against its local header and finds its data, and the result goes to extract. There
 * RangeSource feeds the compressed bytes to decode_entry, while a CRC is taken of what comes out.
 * Offsets and lengths from the archive are checked against the file size taken at opening before
 * they are used.
 */
#include "service/backup/zip/zip_reader.hpp"

#include "service/backup/zip/entry_decoder.hpp"
#include "service/backup/zip/zip_format.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>

namespace kestrino::service::backup::zip {

namespace {

constexpr std::size_t kChunk = 256u << 10;
constexpr std::uint64_t kMaxCentralDirectory = 64u << 20;

util::Error bad(std::string what) { return util::Error{std::move(what), util::ErrorKind::invalid_input}; }

// The compressed bytes of one entry, read in pieces.
class RangeSource {
public:
    // The buffer is no larger than the entry. For an empty entry it has no bytes, and the first
    // call reports the end without reading.
    RangeSource(int fd, std::uint64_t offset, std::uint64_t length)
        : fd_{fd}, offset_{offset}, left_{length}, buf_(std::min<std::uint64_t>(length, kChunk)) {}

    // The returned span points into buf_ and holds until the next call overwrites it.
    util::Result<std::span<const unsigned char>> operator()() {
        if (left_ == 0) return std::span<const unsigned char>{};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf_.size()));
        const auto n = platform::read_some_at(fd_, offset_, std::as_writable_bytes(std::span{buf_}.first(want)));
        if (!n) return n.error();
        // The file ended while bytes were still due. An empty piece here would pass for a regular
        // end of the entry.
        if (*n == 0) return bad("The archive ends inside an entry");
        offset_ += *n;
        left_ -= *n;
        return std::span<const unsigned char>{buf_.data(), *n};
    }

private:
    int fd_;
    std::uint64_t offset_;
    std::uint64_t left_;
    std::vector<unsigned char> buf_;
};

// The ZIP64 extra field holds, in this order, the uncompressed size, the compressed size and the
// local header's offset, each only where the record's own field is at its largest value.
util::Result<void> apply_zip64_extra(ZipEntry& e, std::span<const unsigned char> extra) {
    // An extra field is a run of blocks, each with a 2-byte id, a 2-byte length and that many
    // bytes. Other ids are skipped by their length.
    while (extra.size() >= 4) {
        const std::size_t len = get_u16(extra.data() + 2);
        if (len > extra.size() - 4) break;  // a damaged extra block: what it would say is unknown
        if (get_u16(extra.data()) == kZip64ExtraId) {
            auto field = extra.subspan(4, len);
            for (auto* value : {&e.size, &e.compressed_size, &e.local_offset}) {
                // A field that fits in the record takes no room in the block. If size and offset
                // are at their largest value and the compressed size is not, the first 8 bytes are
                // the size and the next 8 the offset.
                if (*value != kMaxField32) continue;
                if (field.size() < 8) return bad("Bad ZIP64 extra field");
                *value = get_u64(field.data());
                field = field.subspan(8);
            }
            return {};
        }
        extra = extra.subspan(4 + len);
    }
    // Without a ZIP64 block the values stay as the record has them, even at their largest.
    return {};
}

}  // namespace

bool ZipEntry::encrypted() const noexcept { return (flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0; }

std::optional<std::uint32_t> ZipEntry::unix_mode() const noexcept {
    // The host system is the upper byte: 0x031E means host 3.
    if ((made_by >> 8) != kHostUnix) return std::nullopt;
    // The mode is in the upper half: 0x81A40000 gives 0x81A4, octal 100644. A mode of 0 counts as
    // none recorded.
    const auto mode = external >> 16;
    if (mode == 0) return std::nullopt;
    return mode;
}

bool ZipEntry::is_special() const noexcept {
    const auto mode = unix_mode();
    if (!mode) return false;
    const auto type = *mode & kUnixTypeMask;
    // A symbolic link, octal 120777, is special. A mode with permission bits but no type is not.
    return type != 0 && type != kUnixRegular && type != kUnixDirectory;
}

util::Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
    auto fd = platform::open_file(path, platform::OpenFor::read);
    if (!fd) return fd.error();
    const auto status = platform::file_status(fd->get());
    if (!status) return status.error();
    if (status->type != platform::FileType::regular) return bad("Not a regular file");
    // The size is taken once, and later range checks rely on it.
    ZipReader reader{std::move(*fd), status->size};
    if (auto r = reader.read_directory(); !r) return r.error();
    return reader;
}

util::Result<void> ZipReader::read_at(std::uint64_t offset, void* out, std::size_t len) const {
    // Compared this way so that offset + len is never formed and cannot wrap. With a size of 100,
    // offset 90 and length 20, 20 exceeds the 10 that are left.
    if (offset > size_ || len > size_ - offset) return bad("A record lies outside the archive");
    auto* p = static_cast<std::byte*>(out);
    // A read may return fewer bytes than asked for, so it goes on until all have arrived. A read
    // of 0 means that the file has shrunk since it was opened.
    while (len > 0) {
        const auto n = platform::read_some_at(fd_.get(), offset, {p, len});
        if (!n) return n.error();
        if (*n == 0) return bad("The archive is shorter than it was");
        p += *n;
        offset += *n;
        len -= *n;
    }
    return {};
}

// Works backwards from the end of the file: end record, ZIP64 records if present, then the
// directory. entries_ is filled last, after the bounds have been checked.
util::Result<void> ZipReader::read_directory() {
    // The end record is within the last 22 + 65535 bytes (its comment comes last).
    if (size_ < kEndOfCentralDirSize) return bad("Too short for a ZIP archive");
    const auto tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kEndOfCentralDirSize + 0xFFFF));
    std::vector<unsigned char> tail(tail_len);
    if (auto r = read_at(size_ - tail_len, tail.data(), tail_len); !r) return r;
    std::optional<std::size_t> at;
    // Searches from the last place where a record fits, so a file of 22 bytes has just index 0 to
    // try. The comment length must also lead exactly to the end of the file, which rules out most
    // chance matches of the signature.
    for (std::size_t i = tail_len - kEndOfCentralDirSize + 1; i-- > 0;) {
        if (get_u32(&tail[i]) == kEndOfCentralDirSignature &&
            i + kEndOfCentralDirSize + get_u16(&tail[i + 20]) == tail_len) {
            at = i;
            break;
        }
    }
    if (!at) return bad("No end of central directory record");
    const auto* end = &tail[*at];
    const std::uint64_t end_offset = size_ - tail_len + *at;
    std::uint64_t count = get_u16(end + 10);
    std::uint64_t cd_size = get_u32(end + 12);
    std::uint64_t cd_offset = get_u32(end + 16);
    // Both disk numbers must be 0, and the entries on this disk must be all of them.
    bool one_disk = get_u16(end + 4) == 0 && get_u16(end + 6) == 0 && get_u16(end + 8) == count;
    // Where the directory has to end: at the end record, or at the ZIP64 end record if there is
    // one.
    std::uint64_t cd_end = end_offset;

    // A ZIP64 locator just before the end record points at the ZIP64 end record, whose fields
    // replace those too small for the archive. Without one, the fields count as they stand, even
    // at their largest values.
    unsigned char locator[kZip64LocatorSize];
    if (end_offset >= kZip64LocatorSize &&
        read_at(end_offset - kZip64LocatorSize, locator, sizeof locator) &&
        get_u32(locator) == kZip64LocatorSignature) {
        const std::uint64_t record_offset = get_u64(locator + 8);
        const std::uint64_t record_end = end_offset - kZip64LocatorSize;
        unsigned char record[kZip64EndSize];
        // The first comparison keeps the subtraction from wrapping. The record must fit between
        // its offset and the locator.
        if (record_offset > record_end || record_end - record_offset < kZip64EndSize)
            return bad("The ZIP64 end record is not where its locator says");
        if (auto r = read_at(record_offset, record, sizeof record); !r) return r;
        // The record's size field leaves out its own first 12 bytes, so a record of 56 bytes
        // states 44. It must reach exactly to the locator.
        if (get_u32(record) != kZip64EndSignature || get_u64(record + 4) != record_end - record_offset - 12)
            return bad("The ZIP64 end record is not where its locator says");
        count = get_u64(record + 32);
        cd_size = get_u64(record + 40);
        cd_offset = get_u64(record + 48);
        one_disk = get_u32(locator + 4) == 0 && get_u32(locator + 16) == 1 && get_u32(record + 16) == 0 &&
                   get_u32(record + 20) == 0 && get_u64(record + 24) == count;
        cd_end = record_offset;
    }
    if (!one_disk) return bad("Multi-disk archives are not supported");
    // The directory must fill the space up to cd_end exactly. An archive with bytes put in front
    // of it and its offsets left unchanged is therefore refused.
    if (cd_offset > cd_end || cd_size != cd_end - cd_offset)
        return bad("The central directory is not where the end record says");
    // Each record takes at least 46 bytes, which bounds the count before reserve uses it. Dividing
    // avoids an overflow that count * 46 could have.
    if (cd_size / kCentralHeaderSize < count) return bad("The central directory is truncated");
    // Read whole, so bounded: far above what the 65535 entries of a ZIP without ZIP64 take.
    if (cd_size > kMaxCentralDirectory) return bad("The central directory is too large");

    std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
    if (auto r = read_at(cd_offset, cd.data(), cd.size()); !r) return r;
    std::size_t pos = 0;
    entries_.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        // The fixed part is checked before its length fields are read, and the whole record after
        // that. So pos never passes the end and the subtraction cannot wrap.
        if (cd.size() - pos < kCentralHeaderSize) return bad("The central directory is truncated");
        const auto* h = &cd[pos];
        if (get_u32(h) != kCentralHeaderSignature) return bad("Bad central directory record");
        const std::size_t name_len = get_u16(h + 28), extra_len = get_u16(h + 30), comment_len = get_u16(h + 32);
        const std::size_t rec = kCentralHeaderSize + name_len + extra_len + comment_len;
        if (cd.size() - pos < rec) return bad("The central directory is truncated");
        ZipEntry e;
        e.made_by = get_u16(h + 4);
        e.flags = get_u16(h + 8);
        e.method = get_u16(h + 10);
        e.dos_time = get_u16(h + 12);
        e.dos_date = get_u16(h + 14);
        e.crc = get_u32(h + 16);
        e.compressed_size = get_u32(h + 20);
        e.size = get_u32(h + 24);
        e.external = get_u32(h + 38);
        e.local_offset = get_u32(h + 42);
        e.name.assign(reinterpret_cast<const char*>(h + kCentralHeaderSize), name_len);
        // Runs after the 32-bit fields are set, since their largest values decide what it
        // replaces.
        if (auto r = apply_zip64_extra(e, {h + kCentralHeaderSize + name_len, extra_len}); !r) return r;
        entries_.push_back(std::move(e));
        pos += rec;
    }
    return {};
}

// Searches in directory order, so the first of several equal names is found. The pointer refers
// into entries_.
const ZipEntry* ZipReader::find(std::string_view name) const noexcept {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const ZipEntry& e) { return e.name == name; });
    return it == entries_.end() ? nullptr : &*it;
}

util::Result<OpenedEntry> ZipReader::open_entry(const ZipEntry& entry) const {
    if (entry.encrypted()) return bad("The entry is encrypted");
    switch (entry.method) {
    case kMethodStored:
    case kMethodDeflate:
    case kMethodDeflate64:
    case kMethodBzip2:
    case kMethodLzma:
    case kMethodZstd: break;
    default: return bad("Unsupported compression method " + std::to_string(entry.method));
    }
    // Stored data is copied as it is, so differing sizes cannot both be true.
    if (entry.method == kMethodStored && entry.size != entry.compressed_size)
        return bad("A stored entry's sizes differ");
    unsigned char h[kLocalHeaderSize];
    if (auto r = read_at(entry.local_offset, h, sizeof h); !r) return r.error();
    if (get_u32(h) != kLocalHeaderSignature) return bad("Bad local header");
    if (get_u16(h + 8) != entry.method) return bad("The local header's method differs");
    // The name and extra lengths are read from the local header, as they may differ from those in
    // the directory. An offset of 1000 with a name of 8 and an extra field of 20 puts the data at
    // 1058. read_at has already bounded the offset, so the sum cannot wrap.
    const std::uint64_t data = entry.local_offset + kLocalHeaderSize + get_u16(h + 26) + get_u16(h + 28);
    if (data > size_ || entry.compressed_size > size_ - data) return bad("The entry's data lies outside the archive");
    // An LZMA entry states the memory its decoder needs in its first bytes.
    if (entry.method == kMethodLzma) {
        unsigned char head[kLzmaHeaderSize];
        // Checked first, so that bytes after a shorter entry are not taken for its header.
        if (entry.compressed_size < sizeof head) return bad("Invalid LZMA properties");
        if (auto r = read_at(data, head, sizeof head); !r) return r.error();
        if (auto r = check_lzma_header(head, entry.size); !r) return r.error();
    }
    // Holds a pointer to the entry, not a copy, so the entry must outlive it.
    return OpenedEntry{&entry, data};
}

util::Result<void> ZipReader::extract(const OpenedEntry& opened, const ByteSink& sink) const {
    const auto& entry = *opened.entry;
    const ByteSource source = RangeSource{fd_.get(), opened.data_offset, entry.compressed_size};
    uLong crc = crc32(0, nullptr, 0);
    // Sees the decoded bytes just before the caller's sink does, in the same order.
    const ByteSink checked = [&](std::span<const unsigned char> piece) {
        crc = crc32_z(crc, piece.data(), piece.size());
        return sink(piece);
    };
    if (auto r = decode_entry(entry.method, entry.size, source, checked); !r) return r;
    // The sum is known only at the end, when the sink already has all the data. A caller must not
    // rely on what it received until this returns success.
    if (crc != entry.crc) return bad("CRC mismatch");
    return {};
}

}  // namespace kestrino::service::backup::zip
