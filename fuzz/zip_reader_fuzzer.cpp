// A backup archive as the import reads it: the central directory and its ZIP64 records, every
// entry's name, local header and data, in whatever method the entry states.
#include "service/backup/entry_path.hpp"
#include "service/backup/zip/zip_reader.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

using namespace kestrino::service::backup;

namespace {

// Far more than the small archives here hold; entries may all point at the same data.
constexpr std::uint64_t kMaxOutput = 32u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One file in memory, rewritten for each input.
    static const int fd = ::memfd_create("archive", 0);
    static const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) __builtin_trap();
    if (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) __builtin_trap();

    auto reader = zip::ZipReader::open(path);
    if (!reader) return 0;
    std::uint64_t total = 0;
    for (const auto& entry : reader->entries()) {
        // A place below the images folder never holds a part that could lead elsewhere.
        for (const auto& part : classify_entry_name(entry.name).components) {
            if (part.empty() || part == "." || part == ".." || part.find_first_of("/\\") != std::string::npos)
                __builtin_trap();
        }
        (void)entry.is_special();
        auto opened = reader->open_entry(entry);
        if (!opened) continue;
        std::uint64_t seen = 0;
        (void)reader->extract(*opened, [&](std::span<const unsigned char> p) -> kestrino::util::Result<void> {
            seen += p.size();
            total += p.size();
            if (seen > entry.size) __builtin_trap();  // more than the stated size reached the sink
            if (total > kMaxOutput) return kestrino::util::Error{"Enough output"};
            return {};
        });
        if (total > kMaxOutput) break;
    }
    return 0;
}
