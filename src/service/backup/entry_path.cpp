#include "service/backup/entry_path.hpp"

namespace kestrino::service::backup {

bool has_extension(std::string_view file_name) noexcept {
    const auto dot = file_name.rfind('.');
    return dot != std::string_view::npos && dot > 0;
}

EntryPath classify_entry_name(std::string_view name) {
    const EntryPath unsafe{EntryPlace::unsafe, {}};
    if (name.empty() || name.front() == '/') return unsafe;
    if (name.size() >= 2 && name[1] == ':') return unsafe;  // "C:..." names a drive elsewhere
    for (const char c : name) {
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return unsafe;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto slash = name.find('/', start);
        const auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") return unsafe;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (parts.size() < 2 || parts.front() != "images" || !has_extension(parts.back())) return {};
    parts.erase(parts.begin());
    return EntryPath{EntryPlace::image, std::move(parts)};
}

}  // namespace kestrino::service::backup
