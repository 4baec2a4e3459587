// The image files the backup benchmarks archive: PNG-like files (already compressed, so they
// barely shrink) and BMP-like files (raw pixels), made the same way for every benchmark.
#pragma once

#include <cstring>
#include <random>
#include <string>

namespace kestrino::bench {

// 2 MiB that Deflate cannot shrink, as a PNG's own compressed stream.
inline std::string png_like(std::mt19937_64& gen) {
    std::string s(2u << 20, '\0');
    for (std::size_t i = 0; i < s.size(); i += 8) {
        const auto v = gen();
        std::memcpy(&s[i], &v, 8);
    }
    s.replace(0, 8, "\x89PNG\r\n\x1a\n");
    return s;
}

// A 1024x768 24-bit picture: smooth gradients with a little noise.
inline std::string bmp_like(std::mt19937_64& gen, int seed) {
    constexpr int w = 1024, h = 768;
    std::string s(54 + w * h * 3, '\0');
    s[0] = 'B';
    s[1] = 'M';
    std::size_t at = 54;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto noise = static_cast<int>(gen() & 7);
            s[at++] = static_cast<char>((x + seed) & 0xFF);
            s[at++] = static_cast<char>((y * 2 + noise) & 0xFF);
            s[at++] = static_cast<char>(((x ^ y) + seed * 3) & 0xFF);
        }
    return s;
}

}  // namespace kestrino::bench
