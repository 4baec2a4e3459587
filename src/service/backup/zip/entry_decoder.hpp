#pragma once

#include "service/backup/zip/inflate64.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <span>

namespace kestrino::service::backup::zip {

// The most memory one entry's decoder may take for its window or dictionary: what `zstd -d`
// allows by default. An entry that states more is refused before anything is allocated.
inline constexpr std::uint64_t kDecoderMemoryLimit = std::uint64_t{1} << 27;

// An LZMA entry's data starts with the coder's version (2 bytes), the size of its properties
// (2 bytes) and the 5 bytes of properties.
inline constexpr std::size_t kLzmaHeaderSize = 9;

// Checks the header of an LZMA entry of `size` bytes: sound properties, and a dictionary within
// kDecoderMemoryLimit. A decoder never looks further back than what it has written, so a
// dictionary larger than the entry counts as the entry's size.
util::Result<void> check_lzma_header(std::span<const unsigned char> head, std::uint64_t size);

// Decodes the data of one entry compressed with `method` (stored, Deflate, Deflate64, bzip2,
// LZMA or Zstandard), streaming from `source` to `sink`. Exactly `size` bytes must come out: the
// sink never sees more, and fewer is an error. bzip2 and Zstandard data may hold several streams
// or frames one after another, which are decoded until `size` is reached. Malformed data is an
// error of kind invalid_input.
util::Result<void> decode_entry(std::uint16_t method, std::uint64_t size, const ByteSource& source,
                                const ByteSink& sink);

}  // namespace kestrino::service::backup::zip
