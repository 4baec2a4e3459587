#include "util/utf8.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrino::util {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at `i`, or 0 when none does; `bad_len` then
// holds the length of the maximal ill-formed subpart to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad_len) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
    const std::uint8_t lead = byte(i);
    bad_len = 1;
    if (lead < 0x80) return 1;

    std::size_t need = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the first trail byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;       // no overlong forms
        if (lead == 0xED) hi = 0x9F;       // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;       // no overlong forms
        if (lead == 0xF4) hi = 0x8F;       // nothing above U+10FFFF
    } else {
        return 0;
    }

    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        const std::uint8_t b = byte(i + k);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
    }
    if (k > need) return need + 1;
    bad_len = k;
    return 0;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        if (const auto n = sequence_length(bytes, i, bad); n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Runs of ASCII, most of any text here, are passed eight bytes at a time.
        if (bytes.size() - i >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, bytes.data() + i, sizeof word);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        std::size_t bad = 0;
        const auto n = sequence_length(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::optional<Utf8Char> utf8_char_at(std::string_view bytes, std::size_t at) noexcept {
    if (at >= bytes.size()) return std::nullopt;
    std::size_t bad = 0;
    const auto n = sequence_length(bytes, at, bad);
    if (n == 0) return std::nullopt;
    const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[at + k])); };
    // The lead byte keeps 7, 5, 4 or 3 bits of the code point; each trail byte 6 more.
    static constexpr char32_t kLeadMask[] = {0x7F, 0x1F, 0x0F, 0x07};
    char32_t code_point = byte(0) & kLeadMask[n - 1];
    for (std::size_t k = 1; k < n; ++k) code_point = (code_point << 6) | (byte(k) & 0x3F);
    return Utf8Char{code_point, n};
}

}  // namespace kestrino::util
