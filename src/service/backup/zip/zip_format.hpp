#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrino::service::backup::zip {

// Record signatures and field values of the ZIP format that both sides use.
inline constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t kEndOfCentralDirSignature = 0x06054b50;
inline constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
inline constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
inline constexpr std::size_t kLocalHeaderSize = 30;
inline constexpr std::size_t kCentralHeaderSize = 46;
inline constexpr std::size_t kEndOfCentralDirSize = 22;
inline constexpr std::size_t kZip64EndSize = 56;
inline constexpr std::size_t kZip64LocatorSize = 20;
inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
// The "version needed to extract" of records that use ZIP64.
inline constexpr std::uint16_t kVersionZip64 = 45;

// Compression methods.
inline constexpr std::uint16_t kMethodStored = 0;
inline constexpr std::uint16_t kMethodDeflate = 8;
inline constexpr std::uint16_t kMethodDeflate64 = 9;
inline constexpr std::uint16_t kMethodBzip2 = 12;
inline constexpr std::uint16_t kMethodLzma = 14;
inline constexpr std::uint16_t kMethodZstd = 93;

// General-purpose flags.
inline constexpr std::uint16_t kFlagEncrypted = 0x0001;
inline constexpr std::uint16_t kFlagStrongEncryption = 0x0040;

// The largest values of the 32-bit size and offset fields and of the 16-bit entry count. A field
// at its largest value means that a ZIP64 record holds the real one, when there is such a record.
inline constexpr std::uint64_t kMaxField32 = 0xFFFFFFFFu;
inline constexpr std::uint64_t kMaxEntries = 0xFFFFu;

// The host system of the "version made by" field whose external attributes carry a Unix mode.
inline constexpr std::uint8_t kHostUnix = 3;
// The file type bits of such a mode, and the two types an archive of files holds. They are the
// archive's own values, whatever system reads it.
inline constexpr std::uint32_t kUnixTypeMask = 0170000;
inline constexpr std::uint32_t kUnixRegular = 0100000;
inline constexpr std::uint32_t kUnixDirectory = 0040000;

// MS-DOS date and time fields of one instant.
struct DosTime {
    std::uint16_t time{0};
    std::uint16_t date{0x21};  // 1980-01-01 00:00:00

    friend bool operator==(const DosTime&, const DosTime&) = default;
};

// The calendar fields of `utc`, taken as they are (no zone conversion). An instant before 1980
// or after 2107 cannot be written and gives 1980-01-01 00:00:00.
DosTime dos_time_from(std::chrono::system_clock::time_point utc);

// Little-endian fields.
inline void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
inline void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_u64(std::string& out, std::uint64_t v) {
    put_u32(out, static_cast<std::uint32_t>(v));
    put_u32(out, static_cast<std::uint32_t>(v >> 32));
}
inline std::uint16_t get_u16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t get_u32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t get_u64(const unsigned char* p) { return get_u32(p) | (std::uint64_t{get_u32(p + 4)} << 32); }

}  // namespace kestrino::service::backup::zip
