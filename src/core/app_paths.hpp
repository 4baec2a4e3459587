#pragma once

#include "platform/folder_claim.hpp"
#include "util/cancellation.hpp"
#include "util/error.hpp"

#include <boost/uuid/uuid.hpp>
#include <spdlog/logger.h>

#include <filesystem>

namespace kestrino::core {

// Every folder and file of the application, computed once at start and then only read.
struct AppPaths {
    std::filesystem::path www_dir;           // static files of the browser user interface
    std::filesystem::path translations_dir;  // one translation file per language
    std::filesystem::path data_dir;
    std::filesystem::path images_dir;
    std::filesystem::path backups_dir;
    std::filesystem::path models_dir;
    std::filesystem::path logs_dir;          // created by the log file writer, not at start
    std::filesystem::path config_file;
    std::filesystem::path db_file;
    std::filesystem::path cookies_file;
    std::filesystem::path temp_dir;          // per process, deleted at exit
    std::filesystem::path temp_db_file;

    friend bool operator==(const AppPaths&, const AppPaths&) = default;
};

// Reads the per-user data and cache folders ($XDG_DATA_HOME and $XDG_CACHE_HOME, else below
// $HOME), the program's own folder (the web root and the translations lie in
// `<prefix>/share/kestrino` when installed, else in the folder above the program's), the system
// temporary folder ($TMPDIR, else /tmp) and the process id.
util::Result<AppPaths> app_paths_new();

// Creates data, images, backups, models and the temporary folder, in this order, with missing
// parents; stops at the first failure. Every folder it creates is private to the user (0700);
// existing ones keep their mode. An existing temporary folder is used only when it is a folder of
// this user.
util::Result<void> app_paths_create_dirs(const AppPaths& paths);

// Marks the temporary folder as this process's own for as long as the claim is kept (the process's
// whole life), so that no other hub removes it; makes the folder anew when it is missing.
util::Result<platform::FolderClaim> claim_temp_dir(const AppPaths& paths);

// Removes what earlier runs of this user left in the system temporary folder (a killed hub's copy
// of the database, an uploaded archive): every temporary folder that no live process claims. Logs
// each folder removed and each failure; stops before the next folder once `stop` is cancelled.
// Blocking.
void remove_abandoned_temp_dirs(const AppPaths& paths, spdlog::logger& log, const util::CancellationToken& stop);

// The file of one image: its UUID and the extension of its data format code (0 "png", 1 "bmp",
// 2 "jpg", any other "unknown").
std::filesystem::path image_file_path(const AppPaths& paths, const boost::uuids::uuid& id, int data_format);
std::filesystem::path model_file_path(const AppPaths& paths, const boost::uuids::uuid& id);
std::filesystem::path temp_archive_path(const AppPaths& paths, const boost::uuids::uuid& id);

// Deletes the temporary folder with its contents; a failure is logged, not returned.
void remove_temp_dir(const AppPaths& paths, spdlog::logger& log);

// Deletes one file; a failure (a missing file too) is logged, not returned.
void remove_file_logged(const std::filesystem::path& file, spdlog::logger& log);

}  // namespace kestrino::core
