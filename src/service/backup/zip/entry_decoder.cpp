/*
 * Turns the compressed data of one archive entry into its plain bytes, with one run function per
 * compression method and the codec libraries or inflate_raw behind them. decode_entry picks the
 * function, which pulls pieces from the source, decodes them into a buffer of bounded size and
 * passes the output through a BoundedSink. That sink counts the bytes, so a stream that runs too
 * long stops at once, and finish catches one that ended too soon. The run functions may therefore
 * return success on a short stream where its end looks regular. Library state is tied to scope, so
 * early returns release it.
 */
#include "service/backup/zip/entry_decoder.hpp"

#include "service/backup/zip/zip_format.hpp"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>
#include <vector>

namespace kestrino::service::backup::zip {

namespace {

constexpr std::size_t kChunk = 256u << 10;

// An output buffer for an entry of `size` bytes: room for all of it and one more, so that a small
// entry ends in one call, up to a fixed piece.
std::size_t output_size(std::uint64_t size) {
    // The minimum is taken in 64 bits before the cast, so a huge stated size cannot wrap. A size
    // of 0 gives a buffer of 1 byte, 100 gives 101, and 1 MiB gives 262144.
    return static_cast<std::size_t>(std::min<std::uint64_t>(size, kChunk - 1)) + 1;
}

// Marks the fault as one of the data. Failures to set up a decoder mostly use a plain util::Error
// instead, so callers can tell the two apart.
util::Error bad(std::string what) { return util::Error{std::move(what), util::ErrorKind::invalid_input}; }

util::Error over_limit(std::uint64_t needed) {
    // Rounds up to whole MiB, so that a need just over the limit does not read as equal to it:
    // 134217729 bytes are shown as 129 against 128.
    return bad("The entry needs " + std::to_string((needed + (1u << 20) - 1) >> 20) +
               " MiB to decode, more than the limit of " + std::to_string(kDecoderMemoryLimit >> 20) + " MiB");
}

// Never more than the stated size reaches the sink.
class BoundedSink {
public:
    // The sink is held by reference and must outlive this object.
    BoundedSink(std::uint64_t size, const ByteSink& sink) : size_{size}, sink_{sink} {}

    util::Result<void> operator()(std::span<const unsigned char> piece) {
        // Decoder calls that produced nothing end here, so the sink is not called with an empty
        // piece.
        if (piece.empty()) return {};
        // written_ never passes size_, so the subtraction cannot wrap. A piece that is too long is
        // refused whole: with size 10 and 8 bytes written, a piece of 3 fails and none of it
        // reaches the sink.
        if (piece.size() > size_ - written_) return bad("The entry holds more data than its stated size");
        written_ += piece.size();
        return sink_(piece);
    }
    bool full() const noexcept { return written_ == size_; }
    util::Result<void> finish() const {
        if (!full()) return bad("The entry holds less data than its stated size");
        return {};
    }

private:
    std::uint64_t size_;
    const ByteSink& sink_;
    std::uint64_t written_ = 0;
};

// The next piece of input, of which an end is an error.
util::Result<std::span<const unsigned char>> next_piece(const ByteSource& src) {
    auto piece = src();
    if (piece && piece->empty()) return bad("Compressed data ends early");
    return piece;
}

// Stored data has no end mark of its own, so here the end of input is the regular end, and a
// shortfall is left to finish.
util::Result<void> copy_stored(const ByteSource& src, BoundedSink& out) {
    for (;;) {
        auto piece = src();
        if (!piece) return piece.error();
        if (piece->empty()) return {};
        if (auto r = out(*piece); !r) return r;
    }
}

util::Result<void> run_zlib(const ByteSource& src, std::uint64_t size, BoundedSink& out) {
    z_stream z{};
    // Negative window bits select raw Deflate, without the zlib header and checksum, which is how
    // ZIP stores it.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return util::Error{"Failed to start Deflate decoder"};
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard{&z, inflateEnd};
    std::vector<unsigned char> buf(output_size(size));
    for (;;) {
        auto piece = next_piece(src);
        if (!piece) return piece.error();
        // The cast is needed because next_in is not const by default; inflate does not write to
        // its input.
        z.next_in = const_cast<unsigned char*>(piece->data());
        z.avail_in = static_cast<uInt>(piece->size());
        // A full output buffer may leave more output pending; otherwise the piece is used up.
        do {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            const int rc = inflate(&z, Z_NO_FLUSH);
            // Z_BUF_ERROR means that no progress was possible, as when the last call filled the
            // buffer exactly and nothing was pending. It is no fault: the output buffer stays
            // empty, the inner loop ends and the next piece is fetched.
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return bad("Invalid Deflate data");
            if (auto r = out({buf.data(), buf.size() - z.avail_out}); !r) return r;
            if (rc == Z_STREAM_END) return {};
        } while (z.avail_out == 0);
    }
}

util::Result<void> run_deflate64(const ByteSource& src, BoundedSink& out) {
    // Captures `out` by reference. A ByteSink made from `out` itself would hold a copy and count
    // there, and finish would then see 0 bytes written.
    ByteSink sink = [&](std::span<const unsigned char> p) { return out(p); };
    auto r = inflate_raw(DeflateVariant::deflate64, src, sink);
    // The decoder's own errors carry no kind, so those of kind other are given invalid_input with
    // their message kept. The size error of BoundedSink already has that kind and passes as it is.
    if (!r && r.error().kind() == util::ErrorKind::other) return bad(r.error().message());
    return r;
}

util::Result<void> run_bzip2(const ByteSource& src, std::uint64_t size, BoundedSink& out) {
    // Owns the library state across several streams. `live` says whether there is state to
    // release, so a failed start is not followed by a second release.
    struct Stream {
        bz_stream z{};
        bool live = false;
        ~Stream() {
            if (live) BZ2_bzDecompressEnd(&z);
        }
        bool start() {
            // The library has no reset, so the finished stream is released before z is cleared;
            // clearing first would lose its memory.
            if (live) BZ2_bzDecompressEnd(&z);
            z = bz_stream{};
            live = BZ2_bzDecompressInit(&z, 0, 0) == BZ_OK;
            return live;
        }
    } s;
    if (!s.start()) return util::Error{"Failed to start bzip2 decoder"};
    std::vector<char> buf(output_size(size));
    std::span<const unsigned char> piece;
    for (;;) {
        // Input is fetched when the last piece is used up. After a stream's end the piece may
        // still hold the start of the next one.
        if (piece.empty()) {
            auto next = next_piece(src);
            if (!next) return next.error();
            piece = *next;
        }
        s.z.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(piece.data()));
        s.z.avail_in = static_cast<unsigned>(piece.size());
        int rc;
        do {
            s.z.next_out = buf.data();
            s.z.avail_out = static_cast<unsigned>(buf.size());
            rc = BZ2_bzDecompress(&s.z);
            if (rc != BZ_OK && rc != BZ_STREAM_END) return bad("Invalid bzip2 data");
            if (auto r = out({reinterpret_cast<unsigned char*>(buf.data()), buf.size() - s.z.avail_out}); !r)
                return r;
        } while (rc == BZ_OK && s.z.avail_out == 0);
        // Keeps the unread tail, as start() clears z and its input position with it. A piece of
        // 1000 bytes with avail_in at 300 leaves its last 300.
        piece = piece.last(s.z.avail_in);
        if (rc != BZ_STREAM_END) continue;
        // Checked at the end of a stream, so that the library has verified the stream's checksum
        // before success is reported.
        if (out.full()) return {};
        // Streams may follow one another, as parallel compressors write them.
        if (piece.empty()) {
            auto next = src();
            if (!next) return next.error();
            if (next->empty()) return {};  // the size check reports what is missing
            piece = *next;
        }
        if (!s.start()) return util::Error{"Failed to start bzip2 decoder"};
    }
}

// The LZMA options of an entry's header, with the dictionary it needs at most.
util::Result<lzma_options_lzma> lzma_options(std::span<const unsigned char> head, std::uint64_t size) {
    // The property size at offset 2 must be 9 - 4 = 5. The version in the first two bytes is not
    // checked.
    if (head.size() < kLzmaHeaderSize || get_u16(head.data() + 2) != kLzmaHeaderSize - 4)
        return bad("Invalid LZMA properties");
    lzma_filter filter{LZMA_FILTER_LZMA1, nullptr};
    if (lzma_properties_decode(&filter, nullptr, head.data() + 4, kLzmaHeaderSize - 4) != LZMA_OK)
        return bad("Invalid LZMA properties");
    // With no allocator given, liblzma takes the options from malloc, so free releases them. The
    // values are copied out before that.
    const std::unique_ptr<lzma_options_lzma, void (*)(void*)> options{static_cast<lzma_options_lzma*>(filter.options),
                                                                      std::free};
    auto result = *options;
    // A header that states 64 MiB for an entry of 1 MiB gives 1 MiB, and one for an entry of 100
    // bytes gives the library's minimum of 4096. Just the reduced value is held against the limit.
    const std::uint64_t dict = std::max<std::uint64_t>(std::min<std::uint64_t>(result.dict_size, size), LZMA_DICT_SIZE_MIN);
    if (dict > kDecoderMemoryLimit) return over_limit(dict);
    result.dict_size = static_cast<std::uint32_t>(dict);
    return result;
}

util::Result<void> run_lzma(const ByteSource& src, std::uint64_t size, BoundedSink& out) {
    std::vector<unsigned char> head;
    // The source may split the header over several pieces, so they are gathered until it is
    // complete.
    while (head.size() < kLzmaHeaderSize) {
        auto piece = next_piece(src);
        if (!piece) return piece.error();
        head.insert(head.end(), piece->begin(), piece->end());
    }
    auto options = lzma_options(head, size);
    if (!options) return options.error();
    // ZIP holds bare LZMA data without an .lzma or .xz container, hence the raw decoder.
    // LZMA_VLI_UNKNOWN ends the filter list.
    const lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &*options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream z = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&z, filters) != LZMA_OK) return bad("Failed to start LZMA decoder");
    std::unique_ptr<lzma_stream, void (*)(lzma_stream*)> guard{&z, lzma_end};

    // Bytes gathered beyond the header are the first of the stream: pieces of 4 and 1000 bytes
    // leave 995 here.
    std::vector<unsigned char> rest(head.begin() + kLzmaHeaderSize, head.end());
    std::span<const unsigned char> piece{rest};
    std::vector<unsigned char> buf(output_size(size));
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
            // The decoder can hold back output after it has taken the last input byte, so it is
            // called until a call with no input left yields nothing. Such a call may return
            // LZMA_BUF_ERROR, which is accepted above.
            if (z.avail_in == 0 && produced == 0) break;
        }
        auto next = next_piece(src);
        if (!next) return next.error();
        piece = *next;
    }
}

util::Result<void> run_zstd(const ByteSource& src, BoundedSink& out) {
    // The library takes the window limit as a power of two, 27 for 1 << 27, so another kind of
    // limit could not be expressed exactly.
    static_assert(std::has_single_bit(kDecoderMemoryLimit));
    std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> z{ZSTD_createDCtx(), ZSTD_freeDCtx};
    if (!z || ZSTD_isError(ZSTD_DCtx_setParameter(z.get(), ZSTD_d_windowLogMax,
                                                  std::countr_zero(kDecoderMemoryLimit))))
        return util::Error{"Failed to start Zstandard decoder"};
    std::vector<unsigned char> buf(ZSTD_DStreamOutSize());
    // True when the latest call ended a frame. It tells input that ends between frames from input
    // cut off inside one.
    bool frame_done = false;
    for (;;) {
        auto piece = src();
        if (!piece) return piece.error();
        if (piece->empty()) {
            if (frame_done) return {};  // the size check reports what is missing
            return bad("Compressed data ends early");
        }
        ZSTD_inBuffer in{piece->data(), piece->size(), 0};
        ZSTD_outBuffer o{};
        do {
            // The output buffer starts afresh for each call, while `in` keeps its position across
            // them.
            o = ZSTD_outBuffer{buf.data(), buf.size(), 0};
            const auto rc = ZSTD_decompressStream(z.get(), &o, &in);
            if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge)
                return bad("The entry needs a window larger than the limit of " +
                           std::to_string(kDecoderMemoryLimit >> 20) + " MiB");
            if (ZSTD_isError(rc)) return bad("Invalid Zstandard data");
            if (auto r = out({buf.data(), o.pos}); !r) return r;
            // Frames, skippable ones included, may follow one another: decoding goes on until
            // the stated size is reached at the end of one.
            frame_done = rc == 0;
            if (frame_done && out.full()) return {};
        } while (in.pos < in.size || o.pos == o.size);
    }
}

}  // namespace

// Uses the same lzma_options as run_lzma, so a header accepted here is accepted there for the same
// size. The options themselves are dropped.
util::Result<void> check_lzma_header(std::span<const unsigned char> head, std::uint64_t size) {
    auto options = lzma_options(head, size);
    if (!options) return options.error();
    return {};
}

util::Result<void> decode_entry(std::uint16_t method, std::uint64_t size, const ByteSource& source,
                                const ByteSink& sink) {
    BoundedSink out{size, sink};
    util::Result<void> r;
    switch (method) {
    case kMethodStored: r = copy_stored(source, out); break;
    case kMethodDeflate: r = run_zlib(source, size, out); break;
    case kMethodDeflate64: r = run_deflate64(source, out); break;
    case kMethodBzip2: r = run_bzip2(source, size, out); break;
    case kMethodLzma: r = run_lzma(source, size, out); break;
    case kMethodZstd: r = run_zstd(source, out); break;
    default: return bad("Unsupported compression method " + std::to_string(method));
    }
    if (!r) return r;
    // Reached when the decoder saw a regular end; the count decides whether the entry is complete.
    return out.finish();
}

}  // namespace kestrino::service::backup::zip
