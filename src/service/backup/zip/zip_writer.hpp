#pragma once

#include "platform/fs.hpp"
#include "service/backup/zip/zip_format.hpp"
#include "util/error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

namespace kestrino::service::backup::zip {

// One file to archive: the entry name and the file it is read from.
struct FileItem {
    std::string name;
    std::filesystem::path path;
};

// Which step of one item of add_files failed.
enum class ItemStage {
    open,     // the file could not be opened as a regular file
    create,   // the entry could not be started (a duplicate name)
    archive,  // reading, compressing or writing its bytes failed, or it is larger than 4 GiB
};

// Which item of add_files failed and at which step: the detail of its error.
struct ItemFailure {
    std::size_t index;
    ItemStage stage;
    friend bool operator==(const ItemFailure&, const ItemFailure&) = default;
};

// Writes a ZIP archive front to back: files as Deflate (level 6) entries, folders as stored
// entries, all with one modification time and Unix modes (0100644 files, 040755 folders), then
// the central directory. Past 65534 entries or 4 GiB, the ZIP64 end records and the ZIP64 offsets
// of the central directory take over; an entry itself stays within 4 GiB (entries are not written
// in ZIP64's large-file form), and a larger one fails. A name already written is refused.
// The archive is written under a temporary name in its folder and takes its own name only once
// it is complete and on disk: a writer that fails or goes away unfinished leaves nothing, and
// never a truncated archive under its name.
class ZipWriter {
public:
    // Starts the archive that finish() puts at `path` (replacing a file of that name).
    static util::Result<ZipWriter> create(const std::filesystem::path& path);
    // The same, with the archive starting `start` bytes into the file, after a hole: the offsets
    // past 4 GiB, without writing 4 GiB.
    static util::Result<ZipWriter> create_after(const std::filesystem::path& path, std::uint64_t start);

    ZipWriter(ZipWriter&&) noexcept = default;
    ZipWriter& operator=(ZipWriter&&) = delete;

    // The time every following entry carries.
    void set_time(DosTime time) noexcept { time_ = time; }

    // Whether an entry of this name can still be started: a name that fits and is not yet written.
    util::Result<void> check_entry(const std::string& name) const;

    util::Result<void> add_directory(const std::string& name);

    // Streams an open file into a new entry.
    util::Result<void> add_file(const std::string& name, int fd);

    // Archives `items` in their order, compressing up to `workers` of them at once; each file is
    // read and compressed whole in memory when it is at most `buffer_limit` bytes, else streamed
    // by the calling thread, so memory stays bounded whatever the number of files. Stops at the
    // first failing item: its error, with an ItemFailure as the error's detail.
    util::Result<void> add_files(std::span<const FileItem> items, unsigned workers,
                                 std::size_t buffer_limit = kDefaultBufferLimit);

    // Writes the central directory, makes the archive durable and renames it to its own name.
    util::Result<void> finish();

    static constexpr std::size_t kDefaultBufferLimit = 16u << 20;

private:
    struct Central {
        std::string name;
        std::uint16_t method;
        std::uint32_t crc;
        std::uint32_t compressed;
        std::uint32_t size;
        std::uint64_t offset;
        std::uint32_t mode;
    };
    struct Compressed;

    ZipWriter(platform::TempFile file, std::filesystem::path path, std::uint64_t start)
        : file_{std::move(file)}, path_{std::move(path)}, offset_{start} {}

    util::Result<void> write_entry(const std::string& name, std::uint16_t method, std::uint32_t crc,
                                   std::uint64_t compressed_size, std::uint64_t size, std::uint32_t mode,
                                   std::span<const unsigned char> data);
    util::Result<void> put(std::string_view bytes);
    util::Result<void> flush();
    static std::string local_header(const Central& c, DosTime time);

    platform::TempFile file_;
    std::filesystem::path path_;  // the archive's own name
    DosTime time_{};
    std::string buffer_;
    std::uint64_t offset_ = 0;  // of the next byte put into the archive
    std::vector<Central> central_;
    std::unordered_set<std::string> names_;
};

}  // namespace kestrino::service::backup::zip
