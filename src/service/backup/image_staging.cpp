/*
 * Collects the images of an import in a staging folder and renames them into place later. create()
 * opens both folders, add() hands its caller one open file per image to write, and
 * move_into_place() renames what was added. They share two members: staged_, where an entry's
 * index is also its file's name in staging, and folders_, which keeps each target folder open from
 * add() until the move.
 */
#include "service/backup/image_staging.hpp"

#include <cerrno>
#include <system_error>
#include <utility>

namespace kestrino::service::backup {

namespace fs = std::filesystem;

util::Result<ImageStaging> ImageStaging::create(const fs::path& images, fs::path staging) {
    // Opened first, so that a missing images folder ends the call before the staging path is
    // touched.
    auto images_fd = platform::open_file(images, platform::OpenFor::read_directory);
    if (!images_fd) return images_fd.error();
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) return util::Error::from_system(ec);
    if (auto made = platform::create_private_dir(staging); !made) return made.error();
    auto staging_fd = platform::open_file(staging, platform::OpenFor::read_directory);
    if (!staging_fd) return staging_fd.error();
    return ImageStaging{images, std::move(staging), std::move(*images_fd), std::move(*staging_fd)};
}

ImageStaging::ImageStaging(fs::path images, fs::path staging, platform::UniqueFd images_fd,
                           platform::UniqueFd staging_fd)
    : images_{std::move(images)}, staging_{std::move(staging)}, staging_fd_{std::move(staging_fd)} {
    // The empty key stands for the images folder itself. add() starts each walk from it and finds
    // it directly for an image without subfolders.
    folders_.emplace("", std::move(images_fd));
}

// Emptying the source's staging_ tells its destructor that it owns no folder; otherwise it would
// delete the one that now belongs here.
ImageStaging::ImageStaging(ImageStaging&& other) noexcept
    : images_{std::move(other.images_)},
      staging_{std::exchange(other.staging_, {})},
      staging_fd_{std::move(other.staging_fd_)},
      folders_{std::move(other.folders_)},
      staged_{std::move(other.staged_)} {}

ImageStaging::~ImageStaging() {
    if (staging_.empty()) return;
    staging_fd_ = platform::UniqueFd{};
    std::error_code ec;
    fs::remove_all(staging_, ec);
}

// For {"a", "b", "x.png"} as the first image, the folder is "a/b", the staged file is "0" and the
// place is images/a/b/x.png. Numbered names keep two images of one name apart until the move.
util::Result<platform::UniqueFd> ImageStaging::add(std::span<const std::string> components) {
    if (components.empty()) return util::Error{"No file name", util::ErrorKind::invalid_input};
    const auto folders = components.first(components.size() - 1);
    std::string folder;
    for (const auto& part : folders) folder += (folder.empty() ? "" : "/") + part;
    auto open = folders_.find(folder);
    if (open == folders_.end()) {
        // Each step of the walk replaces `dir`, so it starts from a duplicate and leaves the
        // stored images folder open.
        auto dir = platform::duplicate(folders_.at("").get());
        if (!dir) return dir.error();
        for (const auto& part : folders) {
            auto next = platform::open_directory_at(dir->get(), part);
            if (!next) return next.error();
            *dir = std::move(*next);
        }
        open = folders_.emplace(folder, std::move(*dir)).first;
    }
    auto file = platform::create_file_at(staging_fd_.get(), std::to_string(staged_.size()), 0644);
    if (!file) return file.error();
    if (!*file) return util::Error::from_errno(EEXIST);
    fs::path place = images_;
    for (const auto& part : components) place /= part;
    staged_.push_back({std::move(folder), components.back(), std::move(place)});
    return std::move(**file);
}

util::Result<void> ImageStaging::move_into_place() {
    util::Result<void> outcome;  // the first failure; the files after it are still moved
    for (std::size_t i = 0; i < staged_.size(); ++i) {
        const auto& file = staged_[i];
        auto moved = platform::rename_at(staging_fd_.get(), std::to_string(i), folders_.at(file.folder).get(), file.name);
        // The message carries the cause: it is what the user sees of a failure after the
        // database was replaced.
        if (!moved && outcome)
            outcome = util::Error{"Failed to move image file '" + file.place.string() + "': " + moved.error().chain(),
                                  moved.error().kind()};
    }
    return outcome;
}

std::vector<fs::path> ImageStaging::places() const {
    std::vector<fs::path> out;
    out.reserve(staged_.size());
    for (const auto& file : staged_) out.push_back(file.place);
    return out;
}

}  // namespace kestrino::service::backup
