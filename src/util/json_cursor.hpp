#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrino::util {

// A forward reader over one JSON text whose shape the caller knows, for texts that come a
// thousand a second: no tree, strings into the caller's reused buffers. It reads only the plain
// forms (strings without \u escapes, integers without fraction or exponent, keys without
// escapes) and calls everything else "not plain": a read returns false and the cursor stays
// failed. A caller hands such a text to a full parser, which reads it or says what is wrong, so
// whatever this reader accepts, the full parser reads alike.
class JsonCursor {
public:
    explicit JsonCursor(std::string_view text) noexcept : text_{text} {}

    bool failed() const noexcept { return failed_; }

    // '{' / '['.
    bool begin_object() noexcept { return open('{'); }
    bool begin_array() noexcept { return open('['); }
    // The next member's key (the cursor then stands before its value), or false at the object's
    // end (consumed) and on failure.
    bool next_key(std::string_view& key) noexcept;
    // Whether another element follows (the cursor then stands before it); false at the array's end
    // (consumed) and on failure.
    bool next_element() noexcept;

    // A string, its escapes resolved; valid UTF-8 only.
    bool string(std::string& out);
    bool boolean(bool& out) noexcept;
    // An integer of up to 18 digits, without a sign.
    bool unsigned_integer(std::uint64_t& out) noexcept;
    // Consumes a null when one comes next.
    bool null() noexcept;
    // The first character of the next value (blanks skipped), or '\0' at the end.
    char peek() noexcept;
    // Any value of plain forms, nested up to a small depth.
    bool skip_value();
    // Only blanks are left.
    bool at_end() noexcept;

    // Reads an object's members with `read(index of the key)`, skipping unknown keys; false on a
    // key given twice and when one of `required` (a bit per key) is absent.
    template <std::size_t N, class Read>
    bool members(const std::array<std::string_view, N>& keys, std::uint32_t required, Read read) {
        if (!begin_object()) return false;
        std::uint32_t seen = 0;
        std::string_view key;
        while (next_key(key)) {
            const auto at = std::find(keys.begin(), keys.end(), key);
            if (at == keys.end()) {
                if (!skip_value()) return false;
                continue;
            }
            const auto bit = std::uint32_t{1} << (at - keys.begin());
            if ((seen & bit) != 0 || !read(static_cast<std::size_t>(at - keys.begin()))) return false;
            seen |= bit;
        }
        return !failed() && (seen & required) == required;
    }

private:
    bool open(char bracket) noexcept;
    // Past the separator before the next member or element of the innermost object or array;
    // false at its end (`close`, consumed) and on failure.
    bool next_in(char close) noexcept;
    bool fail() noexcept {
        failed_ = true;
        return false;
    }
    void skip_blanks() noexcept;
    bool literal(std::string_view word) noexcept;
    bool at_delimiter() noexcept;
    bool skip_value(int depth);

    static constexpr int kMaxDepth = 32;

    std::string_view text_;
    std::size_t at_ = 0;
    int depth_ = 0;
    // Per open object or array: whether a member or element was read in it yet.
    std::uint64_t started_ = 0;
    bool failed_ = false;
    std::string scratch_;
};

}  // namespace kestrino::util
