#pragma once

// One entry's compressed data, as the ZIP reader hands it to the entry decoder: the input's first
// three bytes are the stated size (up to 16 MiB), the fourth how large the pieces of input are
// (0: all at once), so that every way of cutting the stream is tried.

#include "service/backup/zip/entry_decoder.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrino::fuzz {

inline int decode_entry_input(std::uint16_t method, const std::uint8_t* data, std::size_t size) {
    using namespace kestrino::service::backup::zip;
    if (size < 4) return 0;
    const std::uint64_t stated = data[0] | (data[1] << 8) | (data[2] << 16);
    const std::size_t piece = data[3] == 0 ? size : data[3];
    std::span<const unsigned char> rest{data + 4, size - 4};
    const ByteSource source = [&]() -> util::Result<std::span<const unsigned char>> {
        const auto n = std::min(piece, rest.size());
        const auto out = rest.first(n);
        rest = rest.subspan(n);
        return out;
    };
    std::uint64_t seen = 0;
    const ByteSink sink = [&](std::span<const unsigned char> p) -> util::Result<void> {
        seen += p.size();
        if (seen > stated) __builtin_trap();  // the decoder lets through more than the stated size
        return {};
    };
    (void)decode_entry(method, stated, source, sink);
    return 0;
}

}  // namespace kestrino::fuzz
