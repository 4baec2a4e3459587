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
#include <cctype>
#include <optional>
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

// What a save takes from the volume at most: the file in whole blocks, and the row's texts twice
// (the write-ahead log and the database file) with a few pages of tables, indexes and counters.
std::uint64_t save_footprint(std::size_t file_bytes, const ExtraSizes& sizes) {
    constexpr std::uint64_t kBlock = 4096;
    constexpr std::uint64_t kRowPages = 8 * kBlock;
    const std::uint64_t row_bytes = sizes.metadata_bytes + sizes.tag_bytes + 5 * sizes.longest_name;
    return (file_bytes + kBlock - 1) / kBlock * kBlock + 2 * row_bytes + kRowPages;
}

// Whether `name` is what an import of an earlier version wrote into the images folder before it
// renamed the file: a dot, the name, ".part-" and 16 hexadecimal digits.
bool is_partial_import(std::string_view name) {
    constexpr std::string_view kPart = ".part-";
    constexpr std::size_t kDigits = 16;
    if (!name.starts_with('.') || name.size() < 1 + kPart.size() + kDigits) return false;
    const auto digits = name.substr(name.size() - kDigits);
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    return name.substr(0, name.size() - kDigits).ends_with(kPart) && std::all_of(digits.begin(), digits.end(), hex);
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
                                      std::span<const std::uint8_t> message, spdlog::logger& log, SaveSpace* space) {
    // Every failure is logged here, at its own level, and returned.
    const auto failed = [&log](spdlog::level::level_enum level, util::Error error) -> util::Result<void> {
        log.log(level, "{}", error.chain());
        return error;
    };
    const auto refused = [&](std::string message) {
        return failed(spdlog::level::err, util::Error{std::move(message), util::ErrorKind::invalid_input});
    };

    auto envelope = device_message::verify_message(message);
    if (!envelope) return refused("Failed to decode flatbuffer: " + envelope.error().message());
    const auto* payload = (*envelope)->message_as_ProcessingInstanceImageData();
    const auto* data = payload == nullptr ? nullptr : payload->data_as_ImageDataV1();
    if (data == nullptr) {
        const auto type = payload == nullptr ? fbs::ImageDataUnion::NONE : payload->data_type();
        return failed(spdlog::level::warn, util::Error{"Unknown image data type: " + image_data_type_name(type),
                                                       util::ErrorKind::invalid_input});
    }

    if (const auto sizes = extra_sizes(*data); !sizes.within_bounds()) {
        return failed(
            spdlog::level::warn,
            util::Error{fmt::format("Refused image from device {}_{}: metadata entries {} ({} bytes), tags {} ({} "
                                    "bytes), longest name {} bytes; the bounds are {} entries ({} bytes), {} tags ({} "
                                    "bytes), {} bytes",
                                    shown(data->uploader_article_number()), shown(data->uploader_serial_number()),
                                    sizes.metadata_entries, sizes.metadata_bytes, sizes.tags, sizes.tag_bytes,
                                    sizes.longest_name, kMaxMetadataEntries, kMaxMetadataBytes, kMaxTags, kMaxTagBytes,
                                    kMaxNameBytes),
                        util::ErrorKind::invalid_input});
    }

    std::vector<std::uint8_t> converted;
    std::span<const std::uint8_t> bytes{data->data()->data(), data->data()->size()};
    auto format = static_cast<std::uint8_t>(data->data_format());
    std::uint32_t channels = data->channels();
    if (data->data_format() == fbs::DataFormat::BMP) {
        auto png = bmp_to_png(bytes);
        // "Failed to decode BMP image: reason" or "Failed to encode PNG image: reason".
        if (!png) return refused(png.error().chain());
        converted = std::move(png->png);
        bytes = converted;
        channels = png->channels;
        format = static_cast<std::uint8_t>(fbs::DataFormat::PNG);
    }

    // Both ids are checked before anything is written, so a refused message leaves nothing.
    const auto uuid = util::parse_uuid(data->uuid()->string_view());
    if (!uuid) return refused("Failed to save image data: invalid UUID in field 'uuid'");
    const auto dataset = util::parse_uuid(data->target_dataset_id()->string_view());
    if (!dataset) return refused("Failed to save image data: invalid UUID in field 'target_dataset_id'");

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

    // Held until the file and the row are written; a refusal logs its own warning.
    std::optional<SaveSpace::Reservation> room;
    if (space != nullptr) {
        auto reserved = space->reserve(save_footprint(bytes.size(), extra_sizes(*data)), log);
        if (!reserved) return reserved.error();
        room.emplace(std::move(*reserved));
    }

    core::AppPaths paths;
    paths.images_dir = images_dir;
    const auto path = core::image_file_path(paths, *uuid, format);
    std::error_code ec;
    // A file already there belongs to an earlier row with the same UUID: it is overwritten, as
    // the later image wins, but never removed on a failure of this save.
    const bool existed = std::filesystem::exists(path, ec);
    if (auto written = write_image_file(path, bytes); !written) {
        const auto text = fmt::format("Failed to save image '{}': {}", path.string(), written.error().message());
        return failed(spdlog::level::err, util::Error{text, util::ErrorKind::io});
    }

    auto inserted = db::image_data_insert(db, row);
    if (!inserted) {
        if (!existed) core::remove_file_logged(path, log);
        return failed(spdlog::level::err, std::move(inserted.error()));
    }
    return {};
}

FolderCleaning remove_files_without_rows(const std::filesystem::path& images_dir, std::vector<db::ImageFileKey> named,
                                         UnnamedImages unnamed, spdlog::logger& log,
                                         const util::CancellationToken& stop) {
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

    for (; !ec && it != std::filesystem::directory_iterator{} && !stop.is_cancelled(); it.increment(ec)) {
        const auto& entry = *it;
        std::error_code kind;
        if (entry.is_directory(kind)) continue;
        const auto name = entry.path().filename().string();
        const bool temporary = (name.starts_with(kSavingPrefix) && name.ends_with(".tmp")) || is_partial_import(name);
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
