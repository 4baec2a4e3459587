#include "service/backup/zip/zip_writer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <future>

namespace kestrino::service::backup::zip {

namespace {

constexpr std::uint32_t kFileMode = 0100644;
constexpr std::uint32_t kDirMode = 040755;
constexpr std::uint32_t kDosDirAttribute = 0x10;
constexpr std::uint16_t kVersionMadeBy = (kHostUnix << 8) | 20;
constexpr std::uint16_t kVersionMadeByZip64 = (kHostUnix << 8) | kVersionZip64;
constexpr std::size_t kFlushAt = 1u << 20;
constexpr std::size_t kReadChunk = 256u << 10;
constexpr int kLevel = 6;

util::Error too_large() { return util::Error{"The entry is larger than 4 GiB, which needs ZIP64"}; }

// Raw Deflate at level 6 of a stream, with zlib's default memory and strategy: for the files too
// large to hold in memory.
class Deflater {
public:
    Deflater() {
        if (deflateInit2(&z_, kLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            throw std::bad_alloc{};
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Compresses `in` (the last piece when `finish`), handing every output piece to `out`.
    template <class Out>
    util::Result<void> feed(std::span<const unsigned char> in, bool finish, Out&& out) {
        z_.next_in = const_cast<unsigned char*>(in.data());
        z_.avail_in = static_cast<uInt>(in.size());
        unsigned char buf[64 * 1024];
        for (;;) {
            z_.next_out = buf;
            z_.avail_out = sizeof buf;
            const int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
            if (rc == Z_STREAM_ERROR) return util::Error{"Deflate failed"};
            const auto produced = sizeof buf - z_.avail_out;
            if (produced > 0) {
                if (auto r = out(std::span<const unsigned char>{buf, produced}); !r) return r;
            }
            if (finish ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
        }
    }

private:
    z_stream z_{};
};

// Raw Deflate at level 6 of a file held whole in memory, the most of an export. libdeflate's
// level 6 runs at about 1.8 times zlib's speed on a core, at nearly zlib's ratio; one compressor
// (about a megabyte) a worker thread, kept for the thread's life.
util::Result<std::vector<unsigned char>> deflate_whole(std::span<const unsigned char> in) {
    struct Compressor {
        libdeflate_compressor* c = libdeflate_alloc_compressor(kLevel);
        ~Compressor() { libdeflate_free_compressor(c); }
    };
    thread_local Compressor compressor;
    if (compressor.c == nullptr) throw std::bad_alloc{};
    std::vector<unsigned char> out(libdeflate_deflate_compress_bound(compressor.c, in.size()));
    const auto n = libdeflate_deflate_compress(compressor.c, in.data(), in.size(), out.data(), out.size());
    if (n == 0) return util::Error{"Deflate failed"};
    out.resize(n);
    return out;
}

// The open file and its size.
struct RegularFile {
    platform::UniqueFd fd;
    std::uint64_t size;
};

util::Result<RegularFile> open_regular(const std::filesystem::path& path) {
    auto fd = platform::open_file(path, platform::OpenFor::read);
    if (!fd) return fd.error();
    const auto status = platform::file_status(fd->get());
    if (!status) return status.error();
    if (status->type != platform::FileType::regular)
        return util::Error{"Not a regular file", util::ErrorKind::invalid_input};
    return RegularFile{std::move(*fd), status->size};
}

}  // namespace

// One item's outcome on its way from a worker to the writing thread.
struct ZipWriter::Compressed {
    util::Result<void> opened;    // the file, as a regular file
    util::Result<void> archived;  // its reading and compression
    platform::UniqueFd stream;  // set when the file is too large to buffer
    std::vector<unsigned char> data;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
};

util::Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path) { return create_after(path, 0); }

util::Result<ZipWriter> ZipWriter::create_after(const std::filesystem::path& path, std::uint64_t start) {
    auto file = platform::TempFile::create(path.parent_path(), "." + path.filename().string() + ".", std::nullopt);
    if (!file) return file.error();
    if (start > 0) {
        if (auto r = platform::seek_to(file->fd(), start); !r) return r.error();
    }
    return ZipWriter{std::move(*file), path, start};
}

util::Result<void> ZipWriter::put(std::string_view bytes) {
    buffer_.append(bytes);
    offset_ += bytes.size();
    if (buffer_.size() >= kFlushAt) return flush();
    return {};
}

util::Result<void> ZipWriter::flush() {
    auto r = platform::write_all(file_.fd(), buffer_);
    buffer_.clear();
    return r;
}

util::Result<void> ZipWriter::check_entry(const std::string& name) const {
    if (name.empty() || name.size() > 0xFFFF) return util::Error{"The entry name is empty or too long"};
    if (names_.contains(name)) return util::Error{"Duplicate entry name '" + name + "'"};
    return {};
}

std::string ZipWriter::local_header(const Central& c, DosTime time) {
    std::string h;
    h.reserve(kLocalHeaderSize + c.name.size());
    put_u32(h, kLocalHeaderSignature);
    put_u16(h, c.method == kMethodStored ? 10 : 20);
    put_u16(h, 0);
    put_u16(h, c.method);
    put_u16(h, time.time);
    put_u16(h, time.date);
    put_u32(h, c.crc);
    put_u32(h, c.compressed);
    put_u32(h, c.size);
    put_u16(h, static_cast<std::uint16_t>(c.name.size()));
    put_u16(h, 0);
    h += c.name;
    return h;
}

util::Result<void> ZipWriter::write_entry(const std::string& name, std::uint16_t method, std::uint32_t crc,
                                          std::uint64_t compressed_size, std::uint64_t size, std::uint32_t mode,
                                          std::span<const unsigned char> data) {
    if (size > kMaxField32 || compressed_size > kMaxField32) return too_large();
    Central c{name, method, crc, static_cast<std::uint32_t>(compressed_size), static_cast<std::uint32_t>(size),
              offset_, mode};
    if (auto r = put(local_header(c, time_)); !r) return r;
    if (!data.empty()) {
        if (auto r = put({reinterpret_cast<const char*>(data.data()), data.size()}); !r) return r;
    }
    names_.insert(name);
    central_.push_back(std::move(c));
    return {};
}

util::Result<void> ZipWriter::add_directory(const std::string& name) {
    if (auto r = check_entry(name); !r) return r;
    return write_entry(name, kMethodStored, 0, 0, 0, kDirMode, {});
}

util::Result<void> ZipWriter::add_file(const std::string& name, int fd) {
    if (auto r = check_entry(name); !r) return r;
    // A file known to be too large fails before anything of it is written.
    if (const auto status = platform::file_status(fd);
        status && status->type == platform::FileType::regular && status->size > kMaxField32)
        return too_large();
    Central c{name, kMethodDeflate, 0, 0, 0, offset_, kFileMode};
    const auto header_offset = offset_;
    if (auto r = put(local_header(c, time_)); !r) return r;
    const auto data_start = offset_;

    // The sizes and the CRC are known only at the end: the header gets them in place afterwards.
    Deflater deflater;
    std::uint64_t size = 0;
    uLong crc = crc32(0, nullptr, 0);
    auto out = [&](std::span<const unsigned char> piece) -> util::Result<void> {
        if (offset_ + piece.size() - data_start > kMaxField32) return too_large();
        return put({reinterpret_cast<const char*>(piece.data()), piece.size()});
    };
    std::vector<unsigned char> chunk(kReadChunk);
    for (;;) {
        const auto n = platform::read_some(fd, std::as_writable_bytes(std::span{chunk}));
        if (!n) return n.error();
        size += *n;
        if (size > kMaxField32) return too_large();
        const std::span<const unsigned char> in{chunk.data(), *n};
        crc = crc32_z(crc, in.data(), in.size());
        if (auto r = deflater.feed(in, *n == 0, out); !r) return r;
        if (*n == 0) break;
    }
    if (auto r = flush(); !r) return r;
    c.crc = static_cast<std::uint32_t>(crc);
    c.compressed = static_cast<std::uint32_t>(offset_ - data_start);
    c.size = static_cast<std::uint32_t>(size);
    std::string fields;
    put_u32(fields, c.crc);
    put_u32(fields, c.compressed);
    put_u32(fields, c.size);
    if (auto r = platform::write_all_at(file_.fd(), header_offset + 14, std::as_bytes(std::span{fields})); !r) return r;
    names_.insert(name);
    central_.push_back(std::move(c));
    return {};
}

util::Result<void> ZipWriter::add_files(std::span<const FileItem> items, unsigned workers, std::size_t buffer_limit) {
    workers = std::max(workers, 1u);
    // Enough items in flight to keep every worker busy while the oldest one is being written.
    const std::size_t window = workers + 2;
    boost::asio::thread_pool pool{workers};
    std::deque<std::future<Compressed>> pending;
    std::size_t next = 0;
    auto submit = [&] {
        std::packaged_task<Compressed()> job{[path = items[next].path, buffer_limit] {
            Compressed out;
            auto file = open_regular(path);
            if (!file) {
                out.opened = std::move(file.error());
                return out;
            }
            if (file->size > buffer_limit) {
                out.stream = std::move(file->fd);
                return out;
            }
            auto bytes = platform::read_all(file->fd.get());
            if (!bytes) {
                out.archived = std::move(bytes.error());
                return out;
            }
            const std::span<const unsigned char> in{reinterpret_cast<const unsigned char*>(bytes->data()),
                                                    bytes->size()};
            out.size = in.size();
            out.crc = libdeflate_crc32(0, in.data(), in.size());
            auto packed = deflate_whole(in);
            if (!packed) {
                out.archived = std::move(packed.error());
                return out;
            }
            out.data = std::move(*packed);
            return out;
        }};
        pending.push_back(job.get_future());
        // Posted inside a plain handler: where Asio's packaged_task support is visible, a bare
        // packaged_task is taken as a completion token whose future is retrieved a second time.
        boost::asio::post(pool, [job = std::move(job)]() mutable { job(); });
        ++next;
    };

    util::Result<void> outcome;
    for (std::size_t i = 0; i < items.size() && outcome; ++i) {
        while (next < items.size() && pending.size() < window) submit();
        auto done = pending.front().get();
        pending.pop_front();
        const auto& name = items[i].name;
        auto failed = [i](ItemStage stage, util::Error error) {
            return std::move(error).with_detail(ItemFailure{.index = i, .stage = stage});
        };
        if (!done.opened) {
            outcome = failed(ItemStage::open, std::move(done.opened.error()));
        } else if (auto started = check_entry(name); !started) {
            outcome = failed(ItemStage::create, std::move(started.error()));
        } else if (!done.archived) {
            outcome = failed(ItemStage::archive, std::move(done.archived.error()));
        } else if (done.stream) {
            if (auto r = add_file(name, done.stream.get()); !r) outcome = failed(ItemStage::archive, std::move(r.error()));
        } else if (auto r = write_entry(name, kMethodDeflate, done.crc, done.data.size(), done.size, kFileMode,
                                        done.data);
                   !r) {
            outcome = failed(ItemStage::archive, std::move(r.error()));
        }
    }
    pool.join();  // the jobs still queued after a failure end on their own; their results are dropped
    return outcome;
}

util::Result<void> ZipWriter::finish() {
    const auto cd_offset = offset_;
    for (const auto& c : central_) {
        // A local header at or past 4 GiB has its offset in a ZIP64 extra field.
        const bool far = c.offset >= kMaxField32;
        std::string h;
        put_u32(h, kCentralHeaderSignature);
        put_u16(h, far ? kVersionMadeByZip64 : kVersionMadeBy);
        put_u16(h, far ? kVersionZip64 : c.method == kMethodStored ? 10 : 20);
        put_u16(h, 0);
        put_u16(h, c.method);
        put_u16(h, time_.time);
        put_u16(h, time_.date);
        put_u32(h, c.crc);
        put_u32(h, c.compressed);
        put_u32(h, c.size);
        put_u16(h, static_cast<std::uint16_t>(c.name.size()));
        put_u16(h, far ? 12 : 0);  // extra
        put_u16(h, 0);             // comment
        put_u16(h, 0);             // disk
        put_u16(h, 0);             // internal attributes
        put_u32(h, (c.mode << 16) | ((c.mode & 040000) ? kDosDirAttribute : 0));
        put_u32(h, static_cast<std::uint32_t>(std::min(c.offset, kMaxField32)));
        h += c.name;
        if (far) {
            put_u16(h, kZip64ExtraId);
            put_u16(h, 8);
            put_u64(h, c.offset);
        }
        if (auto r = put(h); !r) return r;
    }
    const auto cd_size = offset_ - cd_offset;
    const std::uint64_t count = central_.size();
    std::string end;
    // Where a field of the end record cannot hold its value (or holds only the value that means
    // "see ZIP64"), the ZIP64 end record and its locator come first.
    if (count >= kMaxEntries || cd_size >= kMaxField32 || cd_offset >= kMaxField32) {
        const auto record_offset = offset_;
        put_u32(end, kZip64EndSignature);
        put_u64(end, kZip64EndSize - 12);
        put_u16(end, kVersionMadeByZip64);
        put_u16(end, kVersionZip64);
        put_u32(end, 0);  // this disk
        put_u32(end, 0);  // the disk of the central directory
        put_u64(end, count);
        put_u64(end, count);
        put_u64(end, cd_size);
        put_u64(end, cd_offset);
        put_u32(end, kZip64LocatorSignature);
        put_u32(end, 0);
        put_u64(end, record_offset);
        put_u32(end, 1);  // disks in all
    }
    put_u32(end, kEndOfCentralDirSignature);
    put_u16(end, 0);
    put_u16(end, 0);
    put_u16(end, static_cast<std::uint16_t>(std::min(count, kMaxEntries)));
    put_u16(end, static_cast<std::uint16_t>(std::min(count, kMaxEntries)));
    put_u32(end, static_cast<std::uint32_t>(std::min(cd_size, kMaxField32)));
    put_u32(end, static_cast<std::uint32_t>(std::min(cd_offset, kMaxField32)));
    put_u16(end, 0);
    if (auto r = put(end); !r) return r;
    if (auto r = flush(); !r) return r;
    return file_.commit(path_);
}

}  // namespace kestrino::service::backup::zip
