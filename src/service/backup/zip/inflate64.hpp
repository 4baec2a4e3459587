#pragma once

#include "util/error.hpp"

#include <cstdint>
#include <functional>
#include <span>

namespace kestrino::service::backup::zip {

// Hands out the next piece of compressed input; an empty piece means the input has ended.
using ByteSource = std::function<util::Result<std::span<const unsigned char>>()>;
// Takes the next piece of decompressed output; an error stops decoding with that error.
using ByteSink = std::function<util::Result<void>(std::span<const unsigned char>)>;

enum class DeflateVariant {
    deflate,    // RFC 1951: 32 KiB window, length code 285 is 258
    deflate64,  // 64 KiB window, length code 285 takes 16 extra bits, distance codes 30 and 31
};

// A raw Deflate or Deflate64 decoder (zlib has no Deflate64). Ends after the final block; input
// that ends before it, or a malformed stream, is an error.
util::Result<void> inflate_raw(DeflateVariant variant, const ByteSource& source, const ByteSink& sink);

}  // namespace kestrino::service::backup::zip
