#include "util/json_cursor.hpp"

#include "util/utf8.hpp"

namespace kestrino::util {

void JsonCursor::skip_blanks() noexcept {
    while (at_ < text_.size()) {
        const char c = text_[at_];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
        ++at_;
    }
}

bool JsonCursor::open(char bracket) noexcept {
    if (failed_) return false;
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != bracket || depth_ >= kMaxDepth) return fail();
    ++at_;
    ++depth_;
    started_ &= ~(std::uint64_t{1} << depth_);
    return true;
}

bool JsonCursor::next_in(char close) noexcept {
    if (failed_ || depth_ == 0) return fail();
    skip_blanks();
    if (at_ >= text_.size()) return fail();
    const auto bit = std::uint64_t{1} << depth_;
    if (text_[at_] == close) {
        ++at_;
        --depth_;
        return false;
    }
    if ((started_ & bit) != 0) {
        if (text_[at_] != ',') return fail();
        ++at_;
        skip_blanks();
    }
    started_ |= bit;
    return true;
}

bool JsonCursor::next_key(std::string_view& key) noexcept {
    if (!next_in('}')) return false;
    if (at_ >= text_.size() || text_[at_] != '"') return fail();
    const auto start = at_ + 1;
    auto end = start;
    // Key names are plain ASCII words: anything else goes to the full parser.
    while (end < text_.size() && text_[end] != '"') {
        const auto c = static_cast<unsigned char>(text_[end]);
        if (c == '\\' || c < 0x20 || c >= 0x80) return fail();
        ++end;
    }
    if (end >= text_.size()) return fail();
    key = text_.substr(start, end - start);
    at_ = end + 1;
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != ':') return fail();
    ++at_;
    return true;
}

bool JsonCursor::next_element() noexcept { return next_in(']'); }

bool JsonCursor::string(std::string& out) {
    if (failed_) return false;
    skip_blanks();
    if (at_ >= text_.size() || text_[at_] != '"') return fail();
    out.clear();
    std::size_t run = ++at_;
    for (;;) {
        if (at_ >= text_.size()) return fail();
        const auto c = static_cast<unsigned char>(text_[at_]);
        if (c == '"') break;
        if (c < 0x20) return fail();
        if (c != '\\') {
            ++at_;
            continue;
        }
        out.append(text_.substr(run, at_ - run));
        if (at_ + 1 >= text_.size()) return fail();
        switch (text_[at_ + 1]) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: return fail();  // \u and anything unknown
        }
        at_ += 2;
        run = at_;
    }
    out.append(text_.substr(run, at_ - run));
    ++at_;
    if (!is_valid_utf8(out)) return fail();
    return at_delimiter() || fail();
}

bool JsonCursor::literal(std::string_view word) noexcept {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
}

bool JsonCursor::at_delimiter() noexcept {
    skip_blanks();
    if (at_ >= text_.size()) return true;
    const char c = text_[at_];
    return c == ',' || c == '}' || c == ']';
}

bool JsonCursor::boolean(bool& out) noexcept {
    if (failed_) return false;
    skip_blanks();
    if (literal("true")) {
        out = true;
    } else if (literal("false")) {
        out = false;
    } else {
        return fail();
    }
    return at_delimiter() || fail();
}

bool JsonCursor::null() noexcept {
    if (failed_) return false;
    skip_blanks();
    if (!literal("null")) return false;
    return at_delimiter() || fail();
}

bool JsonCursor::unsigned_integer(std::uint64_t& out) noexcept {
    if (failed_) return false;
    skip_blanks();
    const auto start = at_;
    std::uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
        value = value * 10 + static_cast<std::uint64_t>(text_[at_] - '0');
        ++at_;
    }
    const auto digits = at_ - start;
    // No leading zero, no fraction or exponent (at_delimiter refuses '.', 'e' and 'E').
    if (digits == 0 || digits > 18 || (digits > 1 && text_[start] == '0')) return fail();
    out = value;
    return at_delimiter() || fail();
}

char JsonCursor::peek() noexcept {
    skip_blanks();
    return at_ < text_.size() ? text_[at_] : '\0';
}

bool JsonCursor::skip_value() { return skip_value(0); }

bool JsonCursor::skip_value(int depth) {
    if (failed_) return false;
    if (depth > kMaxDepth) return fail();
    skip_blanks();
    if (at_ >= text_.size()) return fail();
    switch (text_[at_]) {
        case '"': return string(scratch_);
        case '{': {
            if (!begin_object()) return false;
            std::string_view key;
            while (next_key(key)) {
                if (!skip_value(depth + 1)) return false;
            }
            return !failed_;
        }
        case '[': {
            if (!begin_array()) return false;
            while (next_element()) {
                if (!skip_value(depth + 1)) return false;
            }
            return !failed_;
        }
        case 't':
        case 'f': {
            bool ignored = false;
            return boolean(ignored);
        }
        case 'n': return null() || fail();
        default: {
            std::uint64_t ignored = 0;
            return unsigned_integer(ignored);
        }
    }
}

bool JsonCursor::at_end() noexcept {
    if (failed_) return false;
    skip_blanks();
    return at_ == text_.size();
}

}  // namespace kestrino::util
