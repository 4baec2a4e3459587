/*
 * raw_zip turns a list of RawEntry into one archive string: for each entry it writes a local
 * header, the name and the data, and collects the matching central directory record in a second
 * string. That string follows the last entry, and the end record closes the archive. Sizes and
 * CRCs are computed unless the entry sets them, and a set value goes into both headers unchecked,
 * so an archive can contradict its own data.
 */
#pragma once

// Builds ZIP archives byte by byte, so that tests can make the damaged and hostile ones that no
// tool writes.

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrino::test {

struct RawEntry {
    std::string name{};
    std::string data{};               // the stored bytes (already compressed for other methods)
    std::uint16_t method = 0;         // stored
    std::uint16_t flags = 0;
    std::optional<std::uint32_t> crc{}; // by default the CRC of `plain` (or of `data`)
    std::optional<std::uint32_t> size{};// by default plain.size() (or data.size())
    std::string plain{};              // the uncompressed bytes, when `data` is compressed
    std::uint32_t mode = 0100644;     // Unix mode in the external attributes
};

// ZIP fields are little-endian, so the low byte goes first. Bits above the sixteenth are dropped:
// 65536 is written as 0.
inline void raw_u16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void raw_u32(std::string& out, std::uint32_t v) {
    raw_u16(out, v & 0xFFFF);
    raw_u16(out, v >> 16);
}

inline std::uint32_t crc_of(const std::string& s) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// Raw Deflate of `plain` at level 6.
inline std::string deflate_raw(const std::string& plain) {
    z_stream z{};
    // Negative window bits give a raw stream without zlib's header and checksum, which is the form
    // a ZIP entry holds.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(plain.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    // The buffer has the size deflateBound gives, so one call with Z_FINISH completes the stream.
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string raw_zip(const std::vector<RawEntry>& entries) {
    std::string out, central;
    for (const auto& e : entries) {
        // A stored entry needs just `data`. For another method an empty `plain` is taken as it
        // stands, which gives size 0 and the CRC of nothing.
        const auto& plain = e.plain.empty() && e.method == 0 ? e.data : e.plain;
        const std::uint32_t crc = e.crc.value_or(crc_of(plain));
        const std::uint32_t size = e.size.value_or(static_cast<std::uint32_t>(plain.size()));
        // Taken before the header is appended, because the central record must point at the
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(out.size());
        raw_u32(out, 0x04034b50);
        raw_u16(out, 20);
        raw_u16(out, e.flags);
        raw_u16(out, e.method);
        raw_u16(out, 0);
        // The DOS date 1980-01-01: year 0, month 1 shifted by 5, day 1, so 32 + 1 = 0x21.
        raw_u16(out, 0x21);
        raw_u32(out, crc);
        raw_u32(out, static_cast<std::uint32_t>(e.data.size()));
        raw_u32(out, size);
        raw_u16(out, static_cast<std::uint32_t>(e.name.size()));
        raw_u16(out, 0);
        out += e.name;
        out += e.data;

        raw_u32(central, 0x02014b50);
        // The high byte 3 says the entry was made on Unix, which is what lets a reader take the
        // mode from the upper half of the external attributes below.
        raw_u16(central, (3 << 8) | 20);
        raw_u16(central, 20);
        raw_u16(central, e.flags);
        raw_u16(central, e.method);
        raw_u16(central, 0);
        raw_u16(central, 0x21);
        raw_u32(central, crc);
        raw_u32(central, static_cast<std::uint32_t>(e.data.size()));
        raw_u32(central, size);
        raw_u16(central, static_cast<std::uint32_t>(e.name.size()));
        raw_u16(central, 0);
        raw_u16(central, 0);
        raw_u16(central, 0);
        raw_u16(central, 0);
        raw_u32(central, e.mode << 16);
        raw_u32(central, offset);
        central += e.name;
    }
    const auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    raw_u32(out, 0x06054b50);
    raw_u16(out, 0);
    raw_u16(out, 0);
    raw_u16(out, static_cast<std::uint32_t>(entries.size()));
    raw_u16(out, static_cast<std::uint32_t>(entries.size()));
    raw_u32(out, static_cast<std::uint32_t>(central.size()));
    raw_u32(out, cd_offset);
    raw_u16(out, 0);
    return out;
}

}  // namespace kestrino::test
