#include "util/debug_form.hpp"

#include "util/utf8.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

namespace kestrino::util {

DebugStruct::DebugStruct(std::string_view name) : out_{name} {}

DebugStruct& DebugStruct::field(std::string_view name, std::string_view value) {
    out_ += first_ ? " { " : ", ";
    first_ = false;
    out_.append(name).append(": ").append(value);
    return *this;
}

std::string DebugStruct::finish() {
    if (!first_) out_ += " }";
    return std::move(out_);
}

namespace {

// Characters that are invisible yet change what a reader sees around them: the C1 controls
// (NEL ends a line, CSI starts a terminal command where 8-bit controls are honoured), the
// bidirectional controls (an override or embedding reorders the rest of the line, a mark the
// characters beside it), and the line and paragraph separators that editors and the log viewer
// break lines at. Zero-width joiners and spaces stay: they cannot move or split text, and names
// in several scripts need them.
bool is_hidden_control(char32_t c) noexcept {
    return (c >= 0x80 && c <= 0x9F) ||     // C1 controls
           c == 0x061C ||                   // ARABIC LETTER MARK
           c == 0x200E || c == 0x200F ||    // LEFT-TO-RIGHT and RIGHT-TO-LEFT MARK
           c == 0x2028 || c == 0x2029 ||    // LINE and PARAGRAPH SEPARATOR
           (c >= 0x202A && c <= 0x202E) ||  // embeddings, overrides and their POP
           (c >= 0x2066 && c <= 0x2069);    // isolates and their POP
}

void append_escaped(std::string& out, std::string_view text, bool in_quotes) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const auto ch = utf8_char_at(text, i);
            if (!ch) {
                // A byte that is no part of a character: shown by value, and the line stays UTF-8.
                fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
                ++i;
            } else if (is_hidden_control(ch->code_point)) {
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(ch->code_point));
                i += ch->length;
            } else {
                out.append(text.substr(i, ch->length));
                i += ch->length;
            }
            continue;
        }
        switch (c) {
        case '"': out += in_quotes ? "\\\"" : "\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", c);
            } else {
                out += static_cast<char>(c);
            }
        }
        ++i;
    }
}

}  // namespace

std::string debug_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    append_escaped(out, text, true);
    out += '"';
    return out;
}

std::string debug_list(std::span<const std::string> texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) out += ", ";
        out += debug_quoted(texts[i]);
    }
    out += ']';
    return out;
}

}  // namespace kestrino::util
