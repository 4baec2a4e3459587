#pragma once

#include "platform/fs.hpp"
#include "service/backup/zip/entry_decoder.hpp"
#include "util/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::service::backup::zip {

// One central-directory record, as the archive states it.
struct ZipEntry {
    std::string name;  // the raw bytes of the stored name
    std::uint16_t made_by = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint32_t external = 0;
    std::uint64_t local_offset = 0;

    bool encrypted() const noexcept;
    // The Unix file type and permissions, when the archive was made on a Unix host and says so.
    std::optional<std::uint32_t> unix_mode() const noexcept;
    // A symbolic link, a device, a FIFO or a socket: nothing an archive of files should restore.
    bool is_special() const noexcept;
};

// An entry that passed the checks of its local header and can be read.
struct OpenedEntry {
    const ZipEntry* entry;
    std::uint64_t data_offset;
};

// Reads a ZIP archive from its central directory, ZIP64 records included, never trusting a stated
// size or offset: every record is checked against the file's bounds, and every entry's output is
// checked against its stated size (it stops as soon as more comes out) and CRC. Entries may be
// stored or compressed with Deflate, Deflate64, bzip2, LZMA or Zstandard; each decoder's memory
// stays within kDecoderMemoryLimit.
class ZipReader {
public:
    // Errors: the file cannot be opened (kind io), or it holds no readable central directory
    // (kind invalid_input).
    static util::Result<ZipReader> open(const std::filesystem::path& path);

    const std::vector<ZipEntry>& entries() const noexcept { return entries_; }
    // The first entry named exactly `name`.
    const ZipEntry* find(std::string_view name) const noexcept;

    // Checks that the entry can be read: no encryption, a known method, a sound local header,
    // its data inside the file, and for LZMA a dictionary within the decoder's memory limit.
    util::Result<OpenedEntry> open_entry(const ZipEntry& entry) const;

    // Decompresses the entry into `sink`. Fails, with what the sink has seen so far, when the data
    // is malformed, yields more or fewer bytes than stated, or fails its CRC.
    util::Result<void> extract(const OpenedEntry& opened, const ByteSink& sink) const;

private:
    ZipReader(platform::UniqueFd fd, std::uint64_t size) : fd_{std::move(fd)}, size_{size} {}
    util::Result<void> read_directory();
    util::Result<void> read_at(std::uint64_t offset, void* out, std::size_t len) const;

    platform::UniqueFd fd_;
    std::uint64_t size_;
    std::vector<ZipEntry> entries_;
};

}  // namespace kestrino::service::backup::zip
