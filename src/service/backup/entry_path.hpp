#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrino::service::backup {

// How an archive entry's name stands as a place below the images folder.
enum class EntryPlace {
    image,   // "images/" followed by a name with an extension: `components` says where
    other,   // a sound name that is no image file ("db.sqlite3", "images/", "images/../x.png")
    unsafe,  // an absolute name, a drive letter, a ".." above the root, a NUL or a control character
};

struct EntryPath {
    EntryPlace place = EntryPlace::other;
    // For an image: the components below "images", the file name last.
    std::vector<std::string> components{};
};

// Reads an entry name with "/" and "\\" as separators, dropping empty and "." components and
// letting each ".." remove the component before it. Names that could reach outside the folder they
// are extracted to, or mean something else on another system, are unsafe and never written anywhere.
EntryPath classify_entry_name(std::string_view name);

// A file name has an extension when it holds a dot after its first character.
bool has_extension(std::string_view file_name) noexcept;

}  // namespace kestrino::service::backup
