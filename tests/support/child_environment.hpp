#pragma once

// What a test needs to start a program of its own with posix_spawn.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace kestrino::test {

// A home, XDG folders and a temporary folder under `root` (the folders "home", "data", "cache",
// "run" and "tmp"), so the program touches nothing of the machine's user; plus the sanitizer
// options the test itself runs with. The caller adds PATH and anything else.
inline std::vector<std::string> own_folders_environment(const std::filesystem::path& root) {
    std::vector<std::string> env{
        "HOME=" + (root / "home").string(),
        "XDG_DATA_HOME=" + (root / "data").string(),
        "XDG_CACHE_HOME=" + (root / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root / "run").string(),
        "TMPDIR=" + (root / "tmp").string(),
    };
    for (const char* passed : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = std::getenv(passed)) env.push_back(std::string{passed} + "=" + v);
    return env;
}

// The argv/envp form of `texts`: pointers into the strings, ending with a null pointer. The
// strings must outlive the result.
inline std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace kestrino::test
