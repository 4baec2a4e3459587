#pragma once

#include "service/db/image_data.hpp"
#include "service/service_fwd.hpp"

#include <spdlog/logger.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrino::service::tesselo::upload {

// One image message ready to publish.
struct UploadItem {
    std::filesystem::path image_file_path;
    std::vector<std::uint8_t> message;
    std::string uploader_article_number;
    std::string uploader_serial_number;
    std::int64_t image_id = 0;
};

// One image to be marked done (uploaded, or deleted with its file).
struct UploadAck {
    std::filesystem::path image_file_path;
    std::int64_t image_id = 0;
    friend bool operator==(const UploadAck&, const UploadAck&) = default;
};

struct BuiltMessages {
    std::vector<UploadItem> items;  // rows whose message was built, in row order
    std::vector<UploadAck> unreadable;  // rows whose image file cannot be read, in row order
};

// Blocking: reads each row's image file (from the settings' images folder) and builds its
// ProcessingInstanceImageData buffer. A file that cannot be read is logged on `log`.
BuiltMessages build_upload_message(const config::ConfigService& config, spdlog::logger& log,
                                   const std::vector<db::ImageData>& rows);

// The same, handing each item to `take` as soon as it is built (so that a slow file does not hold
// back those before it); stops early when `take` returns false. Unreadable rows are appended to
// `unreadable`.
void build_upload_messages(const config::ConfigService& config, spdlog::logger& log,
                           const std::vector<db::ImageData>& rows, const std::function<bool(UploadItem&&)>& take,
                           std::vector<UploadAck>& unreadable);

}  // namespace kestrino::service::tesselo::upload
