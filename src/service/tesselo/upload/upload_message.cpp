/*
 * Turns database rows into serialized FlatBuffers messages that carry the bytes of the image
 * files. The rows share one builder in turn: the file is opened and measured, the strings and
 * image bytes are written, then the tables around them, and the finished bytes are copied into an
 * item for the callback. A row whose file cannot be opened or read goes to the unreadable list
 * instead, and the loop carries on with the next one. The collecting variant runs the same loop
 * with a callback that stores the items.
 */
#include "service/tesselo/upload/upload_message.hpp"

#include "core/app_paths.hpp"
#include "device_message/message_schema.hpp"
#include "fbs/processing_instance_api_generated.h"
#include "platform/fs.hpp"
#include "service/config/config_service.hpp"

#include <boost/uuid/uuid_io.hpp>

#include <cerrno>
#include <span>

namespace kestrino::service::tesselo::upload {

namespace {

// An image file opened for reading, with its size.
struct OpenImage {
    platform::UniqueFd fd;
    std::size_t size = 0;
};

// The size comes from the open descriptor, not from the path, so it belongs to the file that is
// read afterwards even if the path is replaced in between.
util::Result<OpenImage> open_image(const std::filesystem::path& path) {
    auto fd = platform::open_file(path, platform::OpenFor::read);
    if (!fd) return fd.error();
    auto status = platform::file_status(fd->get());
    if (!status) return status.error();
    // Anything but a regular file is refused, with the directory error, because the size below
    // decides how much room the message reserves.
    if (status->type != platform::FileType::regular) return util::Error::from_errno(EISDIR);
    return OpenImage{std::move(*fd), static_cast<std::size_t>(status->size)};
}

// Reads exactly `size` bytes; a file that became shorter meanwhile is an error.
util::Result<void> read_exactly(int fd, std::uint8_t* into, std::size_t size) {
    std::size_t done = 0;
    // A read may return fewer bytes than asked for, so the loop goes on from `done`: of 10 bytes,
    // a first read of 6 leaves 4 to ask for at offset 6. With size 0 nothing is read and the
    // result is success.
    while (done < size) {
        auto n = platform::read_some(fd, std::as_writable_bytes(std::span{into + done, size - done}));
        if (!n) return n.error();
        // Zero bytes before `size` is reached means the end of the file; without this exit the
        // loop would not end.
        if (*n == 0) return util::Error{"the file became shorter while it was read", util::ErrorKind::io};
        done += *n;
    }
    return {};
}

}  // namespace

BuiltMessages build_upload_message(const config::ConfigService& config, spdlog::logger& log,
                                   const std::vector<db::ImageData>& rows) {
    BuiltMessages out;
    build_upload_messages(
        config, log, rows,
        [&](UploadItem&& item) {
            out.items.push_back(std::move(item));
            // The pass is not cut short here, so the two lists together cover the rows.
            return true;
        },
        out.unreadable);
    return out;
}

void build_upload_messages(const config::ConfigService& config, spdlog::logger& log,
                           const std::vector<db::ImageData>& rows, const std::function<bool(UploadItem&&)>& take,
                           std::vector<UploadAck>& unreadable_rows) {
    flatbuffers::FlatBufferBuilder builder{0};
    for (const auto& row : rows) {
        // Clear() resets the state but keeps the grown buffer for the next row. It stands at the
        // top of the loop because a row given up halfway leaves partial data behind.
        builder.Clear();
        auto path = core::image_file_path(config.paths, row.uuid, row.data_format);
        // Must run before `path` is moved into the item, since it logs and copies the path.
        auto unreadable = [&](const util::Error& error) {
            log.error("Failed to read image '{}': {}", path.string(), error.chain());
            unreadable_rows.push_back(UploadAck{path, static_cast<std::int64_t>(row.id)});
        };
        auto file = open_image(path);
        if (!file) {
            unreadable(file.error());
            continue;
        }
        // FlatBuffers does not allow a string or vector to be created while a table is being
        // built, so they are made first and only their offsets are kept.
        auto uuid = builder.CreateString(boost::uuids::to_string(row.uuid));
        auto camera_article = builder.CreateString(row.camera_article_number);
        auto camera_serial = builder.CreateString(row.camera_serial_number);
        auto uploader_article = builder.CreateString(row.uploader_article_number);
        auto uploader_serial = builder.CreateString(row.uploader_serial_number);
        auto uploader_name = builder.CreateString(row.uploader_user_defined_name);
        auto dataset = builder.CreateString(boost::uuids::to_string(row.target_dataset_id));
        // The file is read straight into the message: no copy of the image is held beside it.
        std::uint8_t* bytes = nullptr;
        // The pointer leads into the builder's own buffer, which may move when it grows, so the
        // bytes must be filled in before anything else is created.
        auto data = builder.CreateUninitializedVector(file->size, &bytes);
        if (auto read = read_exactly(file->fd.get(), bytes, file->size); !read) {
            unreadable(read.error());
            continue;
        }
        std::vector<flatbuffers::Offset<flatbuffers::String>> tag_offsets;
        for (const auto& tag : row.tags) tag_offsets.push_back(builder.CreateString(tag));
        auto tags = builder.CreateVector(tag_offsets);
        std::vector<flatbuffers::Offset<fbs::KeyValue>> metadata_offsets;
        for (const auto& entry : row.metadata) {
            metadata_offsets.push_back(device_message::create_key_value(builder, entry.key, entry.value));
        }
        auto metadata = builder.CreateVector(metadata_offsets);

        fbs::ImageDataV1Builder image{builder};
        image.add_metadata(metadata);
        image.add_data(data);
        image.add_channels(row.channels);
        image.add_height(row.height);
        image.add_width(row.width);
        image.add_tags(tags);
        image.add_target_dataset_id(dataset);
        image.add_uploader_user_defined_name(uploader_name);
        image.add_uploader_serial_number(uploader_serial);
        image.add_uploader_article_number(uploader_article);
        image.add_camera_serial_number(camera_serial);
        image.add_camera_article_number(camera_article);
        image.add_uuid(uuid);
        image.add_data_format(static_cast<fbs::DataFormat>(row.data_format));
        auto image_offset = image.Finish();

        fbs::ProcessingInstanceImageDataBuilder root{builder};
        root.add_data(image_offset.Union());
        // A union needs both fields: the type tells the reader which table the untyped offset
        // leads to.
        root.add_data_type(fbs::ImageDataUnion::ImageDataV1);
        builder.Finish(root.Finish());

        // The next row reuses the builder's buffer, so the item gets its own copy of the finished
        // bytes.
        const auto* begin = builder.GetBufferPointer();
        if (!take(UploadItem{std::move(path), std::vector<std::uint8_t>(begin, begin + builder.GetSize()),
                             row.uploader_article_number, row.uploader_serial_number,
                             static_cast<std::int64_t>(row.id)})) {
            // The rows left over are neither built nor reported as unreadable.
            return;
        }
    }
}

}  // namespace kestrino::service::tesselo::upload
