#include "service/storage/image_saving.hpp"

#include "core/app_paths.hpp"
#include "device_message/message_schema.hpp"
#include "platform/fs.hpp"
#include "service/db/image_queries.hpp"
#include "service/storage/image_codec.hpp"
#include "util/debug_form.hpp"
#include "util/uuid_text.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

namespace kestrino::service::storage {

namespace {

std::string text_of(const flatbuffers::String* s) { return s == nullptr ? std::string{} : s->str(); }

// The name of a union tag of the image data, as the schema calls it.
std::string image_data_type_name(fbs::ImageDataUnion type) {
    switch (type) {
        case fbs::ImageDataUnion::NONE: return "NONE";
        case fbs::ImageDataUnion::ImageDataV1: return "ImageDataV1";
        default: return fmt::format("<UNKNOWN {}>", static_cast<unsigned>(type));
    }
}

// The sizes of what an image carries besides its pixels.
struct ExtraSizes {
    std::size_t metadata_entries = 0;
    std::size_t metadata_bytes = 0;
    std::size_t tags = 0;
    std::size_t tag_bytes = 0;
    std::size_t longest_name = 0;  // of the device's names and numbers

    bool within_bounds() const {
        return metadata_entries <= kMaxMetadataEntries && metadata_bytes <= kMaxMetadataBytes && tags <= kMaxTags &&
               tag_bytes <= kMaxTagBytes && longest_name <= kMaxNameBytes;
    }
};

std::size_t size_of(const flatbuffers::String* s) { return s == nullptr ? 0 : s->size(); }

ExtraSizes extra_sizes(const fbs::ImageDataV1& image) {
    ExtraSizes sizes;
    if (const auto* metadata = image.metadata()) {
        sizes.metadata_entries = metadata->size();
        for (const auto* pair : *metadata) sizes.metadata_bytes += size_of(pair->key()) + size_of(pair->value());
    }
    if (const auto* tags = image.tags()) {
        sizes.tags = tags->size();
        for (const auto* tag : *tags) sizes.tag_bytes += size_of(tag);
    }
    for (const auto* name : {image.camera_article_number(), image.camera_serial_number(),
                             image.uploader_article_number(), image.uploader_serial_number(),
                             image.uploader_user_defined_name()})
        sizes.longest_name = std::max(sizes.longest_name, size_of(name));
    return sizes;
}

// The start of a device's text for a log line, escaped: the line names the device, not all of it.
std::string shown(const flatbuffers::String* s) {
    constexpr std::size_t kShown = 64;
    const auto text = s == nullptr ? std::string_view{} : s->string_view();
    return util::debug_escaped(text.substr(0, kShown)) + (text.size() > kShown ? "..." : "");
}

// Writes `bytes` under `target` through a temporary file in the same folder.
util::Result<void> write_image_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes) {
    auto temp = platform::TempFile::create(target.parent_path(), kSavingPrefix, std::nullopt);
    if (!temp) return temp.error();
    if (auto written = platform::write_all(temp->fd(), std::as_bytes(bytes)); !written) return written;
    return temp->commit(target);
}

}  // namespace

std::vector<db::ImageDataMetadata> read_image_metadata(
    const flatbuffers::Vector<flatbuffers::Offset<fbs::KeyValue>>* metadata) {
    std::vector<db::ImageDataMetadata> entries;
    if (metadata == nullptr) return entries;
    entries.reserve(metadata->size());
    for (const auto* pair : *metadata) entries.push_back({text_of(pair->key()), text_of(pair->value())});
    return entries;
}

util::Result<void> storage_save_image(const std::filesystem::path& images_dir, db::Database& db,
                                      std::span<const std::uint8_t> message, spdlog::logger& log) {
    auto envelope = device_message::verify_message(message);
    if (!envelope) {
        log.error("Failed to decode flatbuffer: {}", envelope.error().message());
        return {};
    }
    const auto* payload = (*envelope)->message_as_ProcessingInstanceImageData();
    if (payload == nullptr) {
        log.warn("Unknown image data type: {}", image_data_type_name(fbs::ImageDataUnion::NONE));
        return {};
    }
    const auto* data = payload->data_as_ImageDataV1();
    if (data == nullptr) {
        log.warn("Unknown image data type: {}", image_data_type_name(payload->data_type()));
        return {};
    }

    if (const auto sizes = extra_sizes(*data); !sizes.within_bounds()) {
        log.warn("Refused image from device {}_{}: metadata entries {} ({} bytes), tags {} ({} bytes), longest name {} "
                 "bytes; the bounds are {} entries ({} bytes), {} tags ({} bytes), {} bytes",
                 shown(data->uploader_article_number()), shown(data->uploader_serial_number()), sizes.metadata_entries,
                 sizes.metadata_bytes, sizes.tags, sizes.tag_bytes, sizes.longest_name, kMaxMetadataEntries,
                 kMaxMetadataBytes, kMaxTags, kMaxTagBytes, kMaxNameBytes);
        return {};
    }

    std::vector<std::uint8_t> converted;
    std::span<const std::uint8_t> bytes{data->data()->data(), data->data()->size()};
    auto format = static_cast<std::uint8_t>(data->data_format());
    std::uint32_t channels = data->channels();
    if (data->data_format() == fbs::DataFormat::BMP) {
        auto png = bmp_to_png(bytes);
        if (!png) {
            // "Failed to decode BMP image: reason" or "Failed to encode PNG image: reason".
            log.error("{}", png.error().chain());
            return {};
        }
        converted = std::move(png->png);
        bytes = converted;
        channels = png->channels;
        format = static_cast<std::uint8_t>(fbs::DataFormat::PNG);
    }

    // Both ids are checked before anything is written, so a refused message leaves nothing.
    const auto uuid = util::parse_uuid(data->uuid()->string_view());
    if (!uuid) {
        log.error("Failed to save image data: invalid UUID in field 'uuid'");
        return {};
    }
    const auto dataset = util::parse_uuid(data->target_dataset_id()->string_view());
    if (!dataset) {
        log.error("Failed to save image data: invalid UUID in field 'target_dataset_id'");
        return {};
    }

    core::AppPaths paths;
    paths.images_dir = images_dir;
    const auto path = core::image_file_path(paths, *uuid, format);
    std::error_code ec;
    // A file already there belongs to an earlier row with the same UUID: it is overwritten, as
    // the later image wins, but never removed on a failure of this save.
    const bool existed = std::filesystem::exists(path, ec);
    if (auto written = write_image_file(path, bytes); !written) {
        log.error("Failed to save image '{}': {}", path.string(), written.error().message());
        return {};
    }

    db::ImageData row;
    row.uuid = *uuid;
    row.camera_article_number = text_of(data->camera_article_number());
    row.camera_serial_number = text_of(data->camera_serial_number());
    row.uploader_article_number = text_of(data->uploader_article_number());
    row.uploader_serial_number = text_of(data->uploader_serial_number());
    row.uploader_user_defined_name = text_of(data->uploader_user_defined_name());
    row.target_dataset_id = *dataset;
    if (const auto* tags = data->tags()) {
        for (const auto* tag : *tags) row.tags.push_back(text_of(tag));
    }
    row.width = data->width();
    row.height = data->height();
    row.channels = channels;
    row.data_format = format;
    row.metadata = read_image_metadata(data->metadata());

    auto inserted = db::image_data_insert(db, row);
    if (!inserted && !existed) core::remove_file_logged(path, log);
    return inserted;
}

FolderCleaning remove_files_without_rows(const std::filesystem::path& images_dir, std::vector<db::ImageFileKey> named,
                                         UnnamedImages unnamed, spdlog::logger& log) {
    FolderCleaning cleaning;
    std::error_code ec;
    std::filesystem::directory_iterator it{images_dir, ec};
    if (ec) return cleaning;  // the folder is checked where it is used

    const auto by_uuid = [](const db::ImageFileKey& a, const db::ImageFileKey& b) { return a.uuid < b.uuid; };
    std::sort(named.begin(), named.end(), by_uuid);
    core::AppPaths paths;
    paths.images_dir = images_dir;
    const auto file_name = [&](const boost::uuids::uuid& id, int format) {
        return core::image_file_path(paths, id, format).filename().string();
    };

    for (; !ec && it != std::filesystem::directory_iterator{}; it.increment(ec)) {
        const auto& entry = *it;
        std::error_code kind;
        if (entry.is_directory(kind)) continue;
        const auto name = entry.path().filename().string();
        const bool temporary = name.starts_with(kSavingPrefix) && name.ends_with(".tmp");
        if (!temporary) {
            // Only names that saving gives: the canonical UUID text and one of the extensions.
            const auto dot = name.find('.');
            const auto id = util::parse_uuid(std::string_view{name}.substr(0, dot));
            if (!id || boost::uuids::to_string(*id) != name.substr(0, dot)) continue;
            constexpr int kExtensions[] = {0, 1, 2, 3};  // png, bmp, jpg, unknown
            if (std::none_of(std::begin(kExtensions), std::end(kExtensions),
                             [&](int format) { return file_name(*id, format) == name; }))
                continue;
            const auto [first, last] = std::equal_range(named.begin(), named.end(), db::ImageFileKey{*id, 0}, by_uuid);
            const auto names_it = [&](const db::ImageFileKey& key) {
                return file_name(key.uuid, key.data_format) == name;
            };
            if (std::any_of(first, last, names_it)) continue;
            if (unnamed == UnnamedImages::keep) {
                ++cleaning.kept;
                continue;
            }
        }
        if (auto removed = platform::remove_file(entry.path()); !removed) {
            // The name may have come from an imported archive.
            log.error("Failed to remove '{}': {}", util::debug_escaped(entry.path().string()),
                      removed.error().message());
            continue;
        }
        ++cleaning.removed;
    }
    return cleaning;
}

}  // namespace kestrino::service::storage
