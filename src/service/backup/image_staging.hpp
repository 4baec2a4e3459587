#pragma once

#include "platform/fs.hpp"
#include "util/error.hpp"

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace kestrino::service::backup {

// The image files of an import, written into a staging folder beside the images folder and moved
// into the images folder only once the archive's database has been accepted, so that a refused
// import leaves the images folder as it was. The folders below the images folder are opened
// without following links and never created, and every file is created exclusively in the
// staging folder, so nothing is ever written outside these two folders, through a planted link or
// into an existing file; a move replaces an existing file (or link) of the name, never what a
// link points to. The staging folder goes with the object, with whatever was not moved.
class ImageStaging {
public:
    // Opens the images folder and makes the staging folder `staging` afresh, on the same file
    // system (whatever an earlier run left in it goes first).
    static util::Result<ImageStaging> create(const std::filesystem::path& images, std::filesystem::path staging);

    ImageStaging(ImageStaging&& other) noexcept;
    ImageStaging& operator=(ImageStaging&&) = delete;
    ~ImageStaging();

    // A new staged file for the image at `components` below the images folder (its folders, then
    // its name); the folders must exist there.
    util::Result<platform::UniqueFd> add(std::span<const std::string> components);

    // Moves the staged files to their places in the order they were added, so that of two of one
    // name the later one stays. Error: the first that could not be moved, "Failed to move image
    // file '<place>': " and the cause, after the others were moved.
    util::Result<void> move_into_place();

    // The places of the staged files, in the order they were added.
    std::vector<std::filesystem::path> places() const;

private:
    struct Staged {
        std::string folder;  // below the images folder, "" for the folder itself
        std::string name;
        std::filesystem::path place;
    };

    ImageStaging(std::filesystem::path images, std::filesystem::path staging, platform::UniqueFd images_fd,
                 platform::UniqueFd staging_fd);

    std::filesystem::path images_;
    std::filesystem::path staging_;
    platform::UniqueFd staging_fd_;
    std::map<std::string, platform::UniqueFd> folders_;  // the open folders of the places, by Staged::folder
    std::vector<Staged> staged_;                          // the staged file of index i is named by i's decimal text
};

}  // namespace kestrino::service::backup
