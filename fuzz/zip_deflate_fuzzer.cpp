// The Deflate64 decoder, which zlib does not have, checked against zlib on plain Deflate: run as
// Deflate, it must refuse what zlib refuses and give zlib's bytes for the rest. The same input
// then goes through it as Deflate64, whose long lengths and distances only it reads.
#include "service/backup/zip/inflate64.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

using namespace kestrino::service::backup::zip;
using kestrino::util::Result;

namespace {

// Deflate's longest match repeated over the whole input gives at most 1032 times the input.
constexpr std::size_t kMaxOutput = 8u << 20;

std::optional<std::string> zlib_inflate(std::span<const unsigned char> in) {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) __builtin_trap();
    std::string out;
    z.next_in = const_cast<unsigned char*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    int rc = Z_OK;
    unsigned char buf[16384];
    while (rc == Z_OK) {
        z.next_out = buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(reinterpret_cast<const char*>(buf), sizeof buf - z.avail_out);
        if (rc == Z_OK && z.avail_out != 0 && z.avail_in == 0) rc = Z_BUF_ERROR;  // input ended early
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

// Input in pieces of `piece` bytes, so that every cut of the bit stream is tried.
std::optional<std::string> ours(DeflateVariant variant, std::span<const unsigned char> in, std::size_t piece) {
    std::string out;
    const ByteSource source = [&]() -> Result<std::span<const unsigned char>> {
        const auto n = std::min(piece, in.size());
        const auto p = in.first(n);
        in = in.subspan(n);
        return p;
    };
    const ByteSink sink = [&](std::span<const unsigned char> p) -> Result<void> {
        if (out.size() + p.size() > kMaxOutput) return kestrino::util::Error{"Too much output"};
        out.append(reinterpret_cast<const char*>(p.data()), p.size());
        return {};
    };
    if (!inflate_raw(variant, source, sink)) return std::nullopt;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = data[0] == 0 ? size : data[0];
    const std::span<const unsigned char> in{data + 1, size - 1};
    const auto expected = zlib_inflate(in);
    if (expected && expected->size() > kMaxOutput) return 0;
    const auto got = ours(DeflateVariant::deflate, in, piece);
    if (expected.has_value() != got.has_value()) __builtin_trap();
    if (expected && *expected != *got) __builtin_trap();
    (void)ours(DeflateVariant::deflate64, in, piece);
    return 0;
}
