#include "service/backup/zip/zip_reader.hpp"

#include "service/backup/zip/zip_format.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace kestrino::service::backup::zip {

namespace {

constexpr std::size_t kChunk = 256u << 10;
constexpr std::uint64_t kMaxCentralDirectory = 64u << 20;

util::Error bad(std::string what) { return util::Error{std::move(what), util::ErrorKind::invalid_input}; }

// The compressed bytes of one entry, read in pieces.
class RangeSource {
public:
    RangeSource(int fd, std::uint64_t offset, std::uint64_t length)
        : fd_{fd}, offset_{offset}, left_{length}, buf_(std::min<std::uint64_t>(length, kChunk)) {}

    util::Result<std::span<const unsigned char>> next() {
        if (left_ == 0) return std::span<const unsigned char>{};
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf_.size()));
        ssize_t n;
        do {
            n = ::pread(fd_, buf_.data(), want, static_cast<off_t>(offset_));
        } while (n < 0 && errno == EINTR);
        if (n < 0) return util::Error::from_errno();
        if (n == 0) return bad("The archive ends inside an entry");
        offset_ += static_cast<std::uint64_t>(n);
        left_ -= static_cast<std::uint64_t>(n);
        return std::span<const unsigned char>{buf_.data(), static_cast<std::size_t>(n)};
    }
    bool done() const noexcept { return left_ == 0; }

private:
    int fd_;
    std::uint64_t offset_;
    std::uint64_t left_;
    std::vector<unsigned char> buf_;
};

// Output checks shared by every method: never more than the stated size, and the CRC.
class CheckedSink {
public:
    CheckedSink(const ZipEntry& entry, const ByteSink& sink) : entry_{entry}, sink_{sink} {}

    util::Result<void> operator()(std::span<const unsigned char> piece) {
        if (piece.empty()) return {};
        if (piece.size() > entry_.size - written_) return bad("The entry holds more data than its stated size");
        written_ += piece.size();
        crc_ = crc32_z(crc_, piece.data(), piece.size());
        return sink_(piece);
    }
    bool full() const noexcept { return written_ == entry_.size; }
    util::Result<void> finish() const {
        if (written_ != entry_.size) return bad("The entry holds less data than its stated size");
        if (crc_ != entry_.crc) return bad("CRC mismatch");
        return {};
    }

private:
    const ZipEntry& entry_;
    const ByteSink& sink_;
    std::uint64_t written_ = 0;
    uLong crc_ = crc32(0, nullptr, 0);
};

util::Result<void> copy_stored(RangeSource& src, CheckedSink& out) {
    for (;;) {
        auto piece = src.next();
        if (!piece) return piece.error();
        if (piece->empty()) return {};
        if (auto r = out(*piece); !r) return r;
    }
}

util::Result<void> run_zlib(RangeSource& src, CheckedSink& out) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return util::Error{"Failed to start Deflate decoder"};
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard{&z, inflateEnd};
    std::vector<unsigned char> buf(kChunk);
    for (;;) {
        auto piece = src.next();
        if (!piece) return piece.error();
        if (piece->empty()) return bad("Compressed data ends early");
        z.next_in = const_cast<unsigned char*>(piece->data());
        z.avail_in = static_cast<uInt>(piece->size());
        while (z.avail_in > 0) {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return bad("Invalid Deflate data");
            if (auto r = out({buf.data(), buf.size() - z.avail_out}); !r) return r;
            if (rc == Z_STREAM_END) return {};
            if (rc == Z_BUF_ERROR && z.avail_out != 0) break;
        }
        // Output may still be pending after the input piece is used up.
        for (;;) {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return bad("Invalid Deflate data");
            const auto produced = buf.size() - z.avail_out;
            if (auto r = out({buf.data(), produced}); !r) return r;
            if (rc == Z_STREAM_END) return {};
            if (produced == 0) break;
        }
    }
}

util::Result<void> run_deflate64(RangeSource& src, CheckedSink& out) {
    ByteSource source = [&] { return src.next(); };
    ByteSink sink = [&](std::span<const unsigned char> p) { return out(p); };
    auto r = inflate_raw(DeflateVariant::deflate64, source, sink);
    if (!r && r.error().kind() == util::ErrorKind::other) return bad(r.error().message());
    return r;
}

util::Result<void> run_bzip2(RangeSource& src, CheckedSink& out) {
    bz_stream z{};
    if (BZ2_bzDecompressInit(&z, 0, 0) != BZ_OK) return util::Error{"Failed to start bzip2 decoder"};
    std::unique_ptr<bz_stream, int (*)(bz_stream*)> guard{&z, BZ2_bzDecompressEnd};
    std::vector<char> buf(kChunk);
    for (;;) {
        auto piece = src.next();
        if (!piece) return piece.error();
        if (piece->empty()) return bad("Compressed data ends early");
        z.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(piece->data()));
        z.avail_in = static_cast<unsigned>(piece->size());
        for (;;) {
            z.next_out = buf.data();
            z.avail_out = static_cast<unsigned>(buf.size());
            const int rc = BZ2_bzDecompress(&z);
            if (rc != BZ_OK && rc != BZ_STREAM_END) return bad("Invalid bzip2 data");
            const auto produced = buf.size() - z.avail_out;
            if (auto r = out({reinterpret_cast<unsigned char*>(buf.data()), produced}); !r) return r;
            if (rc == BZ_STREAM_END) return {};
            if (z.avail_in == 0 && produced == 0) break;
        }
    }
}

util::Result<void> run_lzma(RangeSource& src, CheckedSink& out) {
    // The entry starts with the coder's version (2 bytes), the size of its properties (2 bytes)
    // and the properties; a raw LZMA1 stream follows, with or without an end marker.
    std::vector<unsigned char> head;
    while (head.size() < 4) {
        auto piece = src.next();
        if (!piece) return piece.error();
        if (piece->empty()) return bad("Compressed data ends early");
        head.insert(head.end(), piece->begin(), piece->end());
    }
    const std::size_t props_size = get_u16(head.data() + 2);
    if (props_size != 5) return bad("Invalid LZMA properties");
    while (head.size() < 4 + props_size) {
        auto piece = src.next();
        if (!piece) return piece.error();
        if (piece->empty()) return bad("Compressed data ends early");
        head.insert(head.end(), piece->begin(), piece->end());
    }
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
    if (lzma_properties_decode(&filters[0], nullptr, head.data() + 4, props_size) != LZMA_OK)
        return bad("Invalid LZMA properties");
    lzma_stream z = LZMA_STREAM_INIT;
    const auto rc0 = lzma_raw_decoder(&z, filters);
    free(filters[0].options);
    if (rc0 != LZMA_OK) return bad("Failed to start LZMA decoder");
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard{&z, lzma_end};

    std::vector<unsigned char> rest(head.begin() + static_cast<std::ptrdiff_t>(4 + props_size), head.end());
    std::span<const unsigned char> piece{rest};
    std::vector<unsigned char> buf(kChunk);
    for (;;) {
        z.next_in = piece.data();
        z.avail_in = piece.size();
        for (;;) {
            z.next_out = buf.data();
            z.avail_out = buf.size();
            const auto rc = lzma_code(&z, LZMA_RUN);
            if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR) return bad("Invalid LZMA data");
            const auto produced = buf.size() - z.avail_out;
            if (auto r = out({buf.data(), produced}); !r) return r;
            // Without an end marker the stream ends with its stated size.
            if (rc == LZMA_STREAM_END || out.full()) return {};
            if (z.avail_in == 0 && produced == 0) break;
        }
        auto next = src.next();
        if (!next) return next.error();
        if (next->empty()) return bad("Compressed data ends early");
        piece = *next;
    }
}

util::Result<void> run_zstd(RangeSource& src, CheckedSink& out) {
    std::unique_ptr<ZSTD_DStream, std::size_t (*)(ZSTD_DStream*)> z{ZSTD_createDStream(), ZSTD_freeDStream};
    if (!z) return util::Error{"Failed to start Zstandard decoder"};
    std::vector<unsigned char> buf(ZSTD_DStreamOutSize());
    for (;;) {
        auto piece = src.next();
        if (!piece) return piece.error();
        if (piece->empty()) return bad("Compressed data ends early");
        ZSTD_inBuffer in{piece->data(), piece->size(), 0};
        for (;;) {
            ZSTD_outBuffer o{buf.data(), buf.size(), 0};
            const auto rc = ZSTD_decompressStream(z.get(), &o, &in);
            if (ZSTD_isError(rc)) return bad("Invalid Zstandard data");
            if (auto r = out({buf.data(), o.pos}); !r) return r;
            if (rc == 0) return {};  // a frame ended
            if (in.pos == in.size && o.pos < o.size) break;
        }
    }
}

}  // namespace

bool ZipEntry::encrypted() const noexcept { return (flags & (kFlagEncrypted | kFlagStrongEncryption)) != 0; }

std::optional<mode_t> ZipEntry::unix_mode() const noexcept {
    if ((made_by >> 8) != kHostUnix) return std::nullopt;
    const auto mode = static_cast<mode_t>(external >> 16);
    if (mode == 0) return std::nullopt;
    return mode;
}

bool ZipEntry::is_special() const noexcept {
    const auto mode = unix_mode();
    if (!mode) return false;
    const auto type = *mode & S_IFMT;
    return type != 0 && type != S_IFREG && type != S_IFDIR;
}

util::Result<ZipReader> ZipReader::open(const std::filesystem::path& path) {
    auto fd = platform::open_file(path, O_RDONLY);
    if (!fd) return fd.error();
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return util::Error::from_errno();
    if (!S_ISREG(st.st_mode)) return bad("Not a regular file");
    ZipReader reader{std::move(*fd), static_cast<std::uint64_t>(st.st_size)};
    if (auto r = reader.read_directory(); !r) return r.error();
    return reader;
}

util::Result<void> ZipReader::read_at(std::uint64_t offset, void* out, std::size_t len) const {
    if (offset > size_ || len > size_ - offset) return bad("A record lies outside the archive");
    auto* p = static_cast<char*>(out);
    while (len > 0) {
        const auto n = ::pread(fd_.get(), p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return util::Error::from_errno();
        if (n == 0) return bad("The archive is shorter than it was");
        p += n;
        offset += static_cast<std::uint64_t>(n);
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

util::Result<void> ZipReader::read_directory() {
    // The end record is within the last 22 + 65535 bytes (its comment comes last).
    if (size_ < kEndOfCentralDirSize) return bad("Too short for a ZIP archive");
    const auto tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size_, kEndOfCentralDirSize + 0xFFFF));
    std::vector<unsigned char> tail(tail_len);
    if (auto r = read_at(size_ - tail_len, tail.data(), tail_len); !r) return r;
    std::optional<std::size_t> at;
    for (std::size_t i = tail_len - kEndOfCentralDirSize + 1; i-- > 0;) {
        if (get_u32(&tail[i]) == kEndOfCentralDirSignature &&
            i + kEndOfCentralDirSize + get_u16(&tail[i + 20]) == tail_len) {
            at = i;
            break;
        }
    }
    if (!at) return bad("No end of central directory record");
    const auto* end = &tail[*at];
    const std::uint16_t count = get_u16(end + 10);
    const std::uint64_t cd_size = get_u32(end + 12);
    const std::uint64_t cd_offset = get_u32(end + 16);
    if (get_u16(end + 4) != 0 || get_u16(end + 6) != 0 || get_u16(end + 8) != count)
        return bad("Multi-disk archives are not supported");
    if (count == 0xFFFF || cd_size == kMaxField32 || cd_offset == kMaxField32)
        return bad("ZIP64 archives are not supported");
    const std::uint64_t end_offset = size_ - tail_len + *at;
    if (cd_offset > end_offset || cd_size != end_offset - cd_offset)
        return bad("The central directory is not where the end record says");
    if (cd_size < static_cast<std::uint64_t>(count) * kCentralHeaderSize) return bad("The central directory is truncated");
    // Read whole, so bounded: far above what 65535 entries of ordinary names take.
    if (cd_size > kMaxCentralDirectory) return bad("The central directory is too large");

    std::vector<unsigned char> cd(static_cast<std::size_t>(cd_size));
    if (auto r = read_at(cd_offset, cd.data(), cd.size()); !r) return r;
    std::size_t pos = 0;
    entries_.reserve(count);
    for (std::uint16_t i = 0; i < count; ++i) {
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
        entries_.push_back(std::move(e));
        pos += rec;
    }
    return {};
}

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
    if (entry.size == kMaxField32 || entry.compressed_size == kMaxField32 || entry.local_offset == kMaxField32)
        return bad("ZIP64 entries are not supported");
    if (entry.method == kMethodStored && entry.size != entry.compressed_size)
        return bad("A stored entry's sizes differ");
    unsigned char h[kLocalHeaderSize];
    if (auto r = read_at(entry.local_offset, h, sizeof h); !r) return r.error();
    if (get_u32(h) != kLocalHeaderSignature) return bad("Bad local header");
    if (get_u16(h + 8) != entry.method) return bad("The local header's method differs");
    const std::uint64_t data = entry.local_offset + kLocalHeaderSize + get_u16(h + 26) + get_u16(h + 28);
    if (data > size_ || entry.compressed_size > size_ - data) return bad("The entry's data lies outside the archive");
    return OpenedEntry{&entry, data};
}

util::Result<void> ZipReader::extract(const OpenedEntry& opened, const ByteSink& sink) const {
    const auto& entry = *opened.entry;
    RangeSource src{fd_.get(), opened.data_offset, entry.compressed_size};
    CheckedSink out{entry, sink};
    util::Result<void> r;
    switch (entry.method) {
    case kMethodStored: r = copy_stored(src, out); break;
    case kMethodDeflate: r = run_zlib(src, out); break;
    case kMethodDeflate64: r = run_deflate64(src, out); break;
    case kMethodBzip2: r = run_bzip2(src, out); break;
    case kMethodLzma: r = run_lzma(src, out); break;
    case kMethodZstd: r = run_zstd(src, out); break;
    default: return bad("Unsupported compression method");
    }
    if (!r) return r;
    return out.finish();
}

}  // namespace kestrino::service::backup::zip
