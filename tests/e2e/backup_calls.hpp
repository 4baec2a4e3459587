// The backup routes as the browser calls them, for the end-to-end backup tests.
#pragma once

#include "e2e/hub_harness.hpp"
#include "platform/fs.hpp"
#include "service/backup/zip/zip_writer.hpp"
#include "support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kestrino::e2e {

// The backup part of the hub's status.
inline nlohmann::json backup_status(const Hub& hub) {
    return nlohmann::json::parse(hub.request(http::verb::get, "/api/app").body, nullptr, false)
        .value("backup", nlohmann::json{});
}

// Waits for the backup operation of this kind to end; its last status.
inline nlohmann::json backup_finished(const Hub& hub, const std::string& operation) {
    nlohmann::json status;
    wait_until([&] {
        status = backup_status(hub);
        return status.value("operation", "") == operation && status.value("status", "") != "Running";
    }, std::chrono::seconds{120});
    return status;
}

// A ZIP archive of the given entries (name, file), written as the hub writes its own; made in
// `dir` as "upload.zip".
inline std::string archive_of(const std::filesystem::path& dir,
                              const std::vector<std::pair<std::string, std::filesystem::path>>& files) {
    const auto path = dir / "upload.zip";
    auto writer = service::backup::zip::ZipWriter::create(path).value();
    for (const auto& [name, file] : files) {
        auto in = platform::open_file(file, platform::OpenFor::read).value();
        writer.add_file(name, in.get()).value();
    }
    writer.finish().value();
    return test::read_file(path);
}

// PUT /api/backup/import with the archive as the "file" part.
inline HttpReply backup_upload(const Hub& hub, const std::string& archive) {
    return hub.request(http::verb::put, "/api/backup/import",
                       "--e2e-boundary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.zip\"\r\n"
                       "Content-Type: application/zip\r\n\r\n" +
                           archive + "\r\n--e2e-boundary--\r\n",
                       "multipart/form-data; boundary=e2e-boundary");
}

}  // namespace kestrino::e2e
