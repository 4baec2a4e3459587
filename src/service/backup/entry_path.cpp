#include "service/backup/entry_path.hpp"

namespace kestrino::service::backup {

namespace {

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }

}  // namespace

bool has_extension(std::string_view file_name) noexcept {
    const auto dot = file_name.rfind('.');
    return dot != std::string_view::npos && dot > 0;
}

EntryPath classify_entry_name(std::string_view name) {
    const EntryPath unsafe{EntryPlace::unsafe, {}};
    if (name.empty() || is_separator(name.front())) return unsafe;  // a root, or a "\\server\share" name
    if (name.size() >= 2 && name[1] == ':') return unsafe;            // "C:..." names a drive elsewhere
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return unsafe;
    }
    // Archives written on Windows separate with "\"; "." and ".." are resolved on the name alone,
    // never against the file system, so a name means the same wherever it is extracted.
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        auto end = start;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const auto part = name.substr(start, end - start);
        if (part == "..") {
            if (parts.empty()) return unsafe;  // above the archive's root
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.emplace_back(part);
        }
        start = end + 1;
    }
    if (parts.size() < 2 || parts.front() != "images" || !has_extension(parts.back())) return {};
    parts.erase(parts.begin());
    return EntryPath{EntryPlace::image, std::move(parts)};
}

}  // namespace kestrino::service::backup
