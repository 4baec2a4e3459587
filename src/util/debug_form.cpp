#include "util/debug_form.hpp"

#include <fmt/format.h>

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

void append_escaped(std::string& out, std::string_view text, bool in_quotes) {
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += in_quotes ? "\\\"" : "\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{{{:x}}}", c);
            } else {
                out += ch;
            }
        }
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
