/*
 * Decodes raw Deflate and Deflate64 one bit and one byte at a time. inflate_raw makes a Decoder
 * for a single stream, and run goes through its blocks until one is marked as the last. Stored,
 * fixed and dynamic blocks all write through emit into a circular window, which serves both as
 * history for back references and as the output buffer. The window goes to the sink whenever it
 * fills, and drain hands over the rest. Faults anywhere inside are thrown as DecodeError and come
 * out as a returned error.
 */
#include "service/backup/zip/inflate64.hpp"

#include <array>
#include <vector>

namespace kestrino::service::backup::zip {

namespace {

// The longest code Deflate allows. Arrays indexed by code length have one more element, for length
// 0.
constexpr int kMaxBits = 15;

// A canonical code, fully described by how many symbols have each length and by the symbols sorted
// by length, then value. Lengths 2, 1, 0, 2 for symbols 0 to 3 give count[0] = 1, count[1] = 1,
// count[2] = 2 and symbols 1, 0, 3.
struct Huffman {
    std::array<std::uint16_t, kMaxBits + 1> count{};
    std::vector<std::uint16_t> symbol;
};

// Thrown inside the decoder only; turned into an error value at its boundary.
struct DecodeError {
    util::Error error;
};

class Decoder {
public:
    // window_size_ must stay declared before window_, which is sized from it. Source and sink are
    // references and must outlive the decoder.
    Decoder(DeflateVariant variant, const ByteSource& source, const ByteSink& sink)
        : variant_{variant}, source_{source}, sink_{sink},
          window_size_{variant == DeflateVariant::deflate64 ? 65536u : 32768u}, window_(window_size_) {}

    void run() {
        bool last = false;
        while (!last) {
            last = bits(1) != 0;
            switch (bits(2)) {
            case 0: stored(); break;
            case 1: fixed(); break;
            case 2: dynamic(); break;
            default: fail("Invalid block type");
            }
        }
        // Without this the output since the last full window would never reach the sink.
        drain();
    }

private:
    [[noreturn]] static void fail(const char* what) { throw DecodeError{util::Error{what}}; }

    // An error of the source is passed on unchanged, while an end of input is a fault, as bytes
    // are asked for only when the stream needs them.
    unsigned byte() {
        while (pos_ == in_.size()) {
            auto next = source_();
            if (!next) throw DecodeError{next.error()};
            if (next->empty()) fail("Compressed data ends early");
            in_ = *next;
            pos_ = 0;
        }
        return in_[pos_++];
    }

    // Takes bits from the lowest up: with 0xB5 as the next byte, bits(3) gives 5 and leaves 22 in
    // 5 bits. Bytes are fetched only on demand, so at most 7 bits remain after a call, which
    // stored() relies on. A need of 0 gives 0 and reads nothing.
    unsigned bits(int need) {
        while (bit_count_ < need) {
            bit_buf_ |= static_cast<std::uint64_t>(byte()) << bit_count_;
            bit_count_ += 8;
        }
        const auto v = static_cast<unsigned>(bit_buf_ & ((1ull << need) - 1));
        bit_buf_ >>= need;
        bit_count_ -= need;
        return v;
    }

    void emit(unsigned char c) {
        window_[out_pos_ % window_size_] = c;
        ++out_pos_;
        // The full window is flushed before the next byte would overwrite its start. So bytes not
        // yet flushed always lie in one run.
        if (out_pos_ % window_size_ == 0) flush_window(window_size_);
    }

    // `end` is an index one past the last byte, so a full window is passed as window_size_ and not
    // as 0.
    void flush_window(std::size_t end) {
        const std::size_t start = flushed_ % window_size_;
        if (end > start) {
            if (auto r = sink_(std::span<const unsigned char>{window_.data() + start, end - start}); !r)
                throw DecodeError{r.error()};
        }
        flushed_ = out_pos_;
    }

    void drain() {
        // After 70000 bytes with a 65536-byte window, the first 65536 are already out and the last
        // 4464 go now. Nothing is sent when the output ended on a full window or was empty.
        if (out_pos_ != flushed_) flush_window(out_pos_ % window_size_ == 0 ? window_size_ : out_pos_ % window_size_);
    }

    void stored() {
        bit_buf_ = 0;  // skip to the byte boundary; whole bytes left in the bit buffer come first
        const int spare = bit_count_ / 8;
        bit_count_ = 0;
        if (spare != 0) fail("Invalid stored block alignment");
        const unsigned len = byte() | (byte() << 8);
        const unsigned nlen = byte() | (byte() << 8);
        // The second field is the complement of the first. The mask drops the upper bits that ~
        // sets: 0xFFFA becomes 0xFFFF0005, then 5.
        if (len != (~nlen & 0xFFFF)) fail("Stored block length mismatch");
        for (unsigned i = 0; i < len; ++i) emit(static_cast<unsigned char>(byte()));
    }

    // Deflate codes must be complete, as zlib has them: only a literal/length or distance code of
    // a single symbol may leave room (its one code is 1 bit long). Deflate64 stays lenient: an
    // unused code is refused only when it turns up.
    enum class CodeKind { code_lengths, symbols };

    Huffman build(const std::uint8_t* lengths, int n, CodeKind kind) const {
        Huffman h;
        h.symbol.resize(n);
        for (int s = 0; s < n; ++s) ++h.count[lengths[s]];
        // No symbol has a code, as for the distances of a block of literals. That is accepted
        // here, and decode fails if such a code is used.
        if (h.count[0] == n) return h;
        // Counts the codes still free at the current length. Lengths 1, 2, 2 give 1, then 0, a
        // complete code; three codes of length 1 give -1, more than fit.
        int left = 1;
        int longest = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            left = (left << 1) - h.count[len];
            if (left < 0) fail("Over-subscribed code lengths");
            if (h.count[len] != 0) longest = len;
        }
        // With codes left over, a longest length of 1 can only mean a single symbol, since two
        // such codes would leave none.
        if (variant_ == DeflateVariant::deflate && left > 0 && (kind == CodeKind::code_lengths || longest != 1))
            fail("Incomplete code lengths");
        // offs[len] is where the symbols of that length begin in `symbol`. Filling in symbol order
        // keeps equal lengths ascending, as canonical codes are numbered.
        std::array<std::uint16_t, kMaxBits + 1> offs{};
        for (int len = 1; len < kMaxBits; ++len) offs[len + 1] = offs[len] + h.count[len];
        for (int s = 0; s < n; ++s)
            if (lengths[s] != 0) h.symbol[offs[lengths[s]]++] = static_cast<std::uint16_t>(s);
        return h;
    }

    // Reads the code bit by bit, with `first` as the lowest code of the current length and `index`
    // as its place in `symbol`. With the counts 1 and 2 for lengths 1 and 2, the bits 1, 0 miss at
    // length 1, then match as code 2 with first 2 and give symbol[1].
    int decode(const Huffman& h) {
        int code = 0, first = 0, index = 0;
        for (int len = 1; len <= kMaxBits; ++len) {
            code |= static_cast<int>(bits(1));
            const int count = h.count[len];
            if (code - count < first) return h.symbol[index + (code - first)];
            index += count;
            first += count;
            first <<= 1;
            code <<= 1;
        }
        fail("Invalid Huffman code");
    }

    void codes(const Huffman& lit, const Huffman& dist) {
        static constexpr std::uint16_t kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
        static constexpr std::uint8_t kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
        static constexpr std::uint32_t kDistBase[32] = {
            1,    2,    3,    4,    5,    7,     9,     13,    17,    25,    33,    49,    65,    97,    129,  193,
            257,  385,  513,  769,  1025, 1537,  2049,  3073,  4097,  6145,  8193,  12289, 16385, 24577, 32769, 49153};
        static constexpr std::uint8_t kDistExtra[32] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                        7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
        const bool wide = variant_ == DeflateVariant::deflate64;
        for (;;) {
            int sym = decode(lit);
            if (sym < 256) {
                emit(static_cast<unsigned char>(sym));
                continue;
            }
            if (sym == 256) return;
            sym -= 257;
            // The fixed code also has codes for symbols 286 and 287, which stand for no length.
            if (sym >= 29) fail("Invalid length code");
            // Symbol 265 becomes index 8, base 11 with one extra bit, so a length of 11 or 12.
            unsigned len = (wide && sym == 28) ? 3 + bits(16) : kLenBase[sym] + bits(kLenExtra[sym]);
            const int dsym = decode(dist);
            if (dsym >= (wide ? 32 : 30)) fail("Invalid distance code");
            const std::uint64_t d = kDistBase[dsym] + bits(kDistExtra[dsym]);
            // Slots not yet written must not be read as history. A distance of a whole window is
            // valid, as the old byte is read before emit replaces it. Copying byte by byte lets a
            // match overlap its own output: distance 1 repeats the last byte.
            if (d > out_pos_ || d > window_size_) fail("Distance reaches before the output");
            while (len-- > 0) emit(window_[(out_pos_ - d) % window_size_]);
        }
    }

    void fixed() {
        std::uint8_t lengths[288 + 32];
        int s = 0;
        for (; s < 144; ++s) lengths[s] = 8;
        for (; s < 256; ++s) lengths[s] = 9;
        for (; s < 280; ++s) lengths[s] = 7;
        for (; s < 288; ++s) lengths[s] = 8;
        for (; s < 288 + 32; ++s) lengths[s] = 5;
        // All 32 distance codes of 5 bits are built so that the code is complete; codes() refuses
        // 30 and 31 for plain Deflate.
        codes(build(lengths, 288, CodeKind::symbols), build(lengths + 288, 32, CodeKind::symbols));
    }

    void dynamic() {
        static constexpr std::uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
        const int nlen = static_cast<int>(bits(5)) + 257;
        const int ndist = static_cast<int>(bits(5)) + 1;
        const int ncode = static_cast<int>(bits(4)) + 4;
        const bool wide = variant_ == DeflateVariant::deflate64;
        if (nlen > (wide ? 288 : 286) || ndist > (wide ? 32 : 30)) fail("Too many length or distance codes");
        // Zeroed, because lengths the block does not send count as 0, meaning an unused symbol.
        std::uint8_t lengths[288 + 32]{};
        for (int i = 0; i < ncode; ++i) lengths[kOrder[i]] = static_cast<std::uint8_t>(bits(3));
        // build copies what it needs, so the same array can then take the real lengths.
        const auto lencode = build(lengths, 19, CodeKind::code_lengths);
        int index = 0;
        // Literal and distance lengths form one sequence, so a repeat may run from the first group
        // into the second.
        while (index < nlen + ndist) {
            int sym = decode(lencode);
            if (sym < 16) {
                lengths[index++] = static_cast<std::uint8_t>(sym);
                continue;
            }
            std::uint8_t value = 0;
            int repeat = 0;
            if (sym == 16) {
                if (index == 0) fail("Repeat with no previous length");
                value = lengths[index - 1];
                repeat = 3 + static_cast<int>(bits(2));
            } else if (sym == 17) {
                repeat = 3 + static_cast<int>(bits(3));
            } else {
                repeat = 11 + static_cast<int>(bits(7));
            }
            if (index + repeat > nlen + ndist) fail("Too many code lengths");
            while (repeat-- > 0) lengths[index++] = value;
        }
        // Without a code for symbol 256 the block could never end.
        if (lengths[256] == 0) fail("No end-of-block code");
        std::uint8_t dist_lengths[32]{};
        for (int i = 0; i < ndist; ++i) dist_lengths[i] = lengths[nlen + i];
        codes(build(lengths, nlen, CodeKind::symbols), build(dist_lengths, 32, CodeKind::symbols));
    }

    DeflateVariant variant_;
    const ByteSource& source_;
    const ByteSink& sink_;
    std::span<const unsigned char> in_;
    std::size_t pos_ = 0;
    std::uint64_t bit_buf_ = 0;
    int bit_count_ = 0;
    std::size_t window_size_;
    std::vector<unsigned char> window_;
    // Counts all output and is reduced modulo the window size on use, so distances can be checked
    // against the true start.
    std::uint64_t out_pos_ = 0;
    std::uint64_t flushed_ = 0;
};

}  // namespace

util::Result<void> inflate_raw(DeflateVariant variant, const ByteSource& source, const ByteSink& sink) {
    try {
        Decoder{variant, source, sink}.run();
        return {};
    } catch (DecodeError& e) {
        return std::move(e.error);
    }
}

}  // namespace kestrino::service::backup::zip
