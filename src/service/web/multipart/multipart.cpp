/*
 * Pulls the first part out of a multipart/form-data body that arrives in pieces of any size. The
 * free functions take the boundary and the part's name from header values; FirstPartReader, built
 * with that boundary, buffers input in pending_ and walks a state machine from preamble through
 * after_boundary and headers to data, then done or failed. feed() drives it and passes the part's
 * bytes to the sink, holding back whatever might be the start of the delimiter. Data is searched
 * by scan(), which looks at the window it is given and moves the shared state. Nothing after the
 * first part's closing delimiter is read.
 */
#include "service/web/multipart/multipart.hpp"

#include "util/ascii_case.hpp"

#include <string.h>

#include <utility>

namespace kestrino::service::web::multipart {

namespace {

// Not beast::iequals: it reads past the end of some inputs of equal length.
constexpr auto iequals = util::iequals_ascii;

// Strips only spaces and tabs, so a stray CR or LF stays and still counts as content. The result
// is a view into the caller's text.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The value of the parameter `key` in "type; a=b; key=\"v\"", quotes and backslash escapes undone;
// nullopt when missing or broken. `type_out` receives the part before the first ';'.
std::optional<std::string> parameter(std::string_view value, std::string_view key, std::string_view& type_out) {
    // For `form-data; name="a;b"` the type is `form-data`, and the quoted branch steps over the
    // inner ';' to yield `a;b`.
    auto semi = value.find(';');
    type_out = trim(value.substr(0, semi));
    std::optional<std::string> found;
    while (semi != std::string_view::npos) {
        value.remove_prefix(semi + 1);
        const auto eq = value.find('=');
        // Each ';' must be followed by a name=value pair, so a trailing ';' makes the whole value
        // broken.
        if (eq == std::string_view::npos) return std::nullopt;
        const auto name = trim(value.substr(0, eq));
        value.remove_prefix(eq + 1);
        value = trim(value);
        std::string text;
        if (!value.empty() && value.front() == '"') {
            std::size_t i = 1;
            for (; i < value.size() && value[i] != '"'; ++i) {
                // The escaped character is taken literally, so `\"` does not end the quoted
                // string.
                if (value[i] == '\\' && i + 1 < value.size()) ++i;
                text += value[i];
            }
            if (i >= value.size()) return std::nullopt;  // unterminated quote
            value.remove_prefix(i + 1);
            semi = value.find(';');
            // Only blanks may stand between the closing quote and the next ';': `"a"x` is refused.
            if (!trim(value.substr(0, semi)).empty()) return std::nullopt;
        } else {
            semi = value.find(';');
            text = std::string{trim(value.substr(0, semi))};
        }
        // The first match wins, but the loop goes on, so a broken parameter after it still turns
        // the result into nullopt.
        if (iequals(name, key) && !found) found = std::move(text);
    }
    return found;
}

// Where `what` first occurs in `text`, or npos. glibc's memmem skips ahead by a table of the
// delimiter's byte pairs: in an upload's data this search runs over every byte.
std::size_t find_in(std::string_view text, std::string_view what) {
    // Both lengths are passed, so zero bytes in binary data don't stop the search.
    const void* at = ::memmem(text.data(), text.size(), what.data(), what.size());
    if (at == nullptr) return std::string_view::npos;
    return static_cast<std::size_t>(static_cast<const char*>(at) - text.data());
}

}  // namespace

std::optional<std::string> form_data_boundary(std::string_view content_type) {
    std::string_view type;
    auto boundary = parameter(content_type, "boundary", type);
    if (!iequals(type, "multipart/form-data") || !boundary) return std::nullopt;
    // 70 characters is the longest boundary RFC 2046 allows.
    if (boundary->empty() || boundary->size() > 70) return std::nullopt;
    return boundary;
}

// nullopt stands for another type, a missing name or a broken value alike; an empty quoted name
// comes back as an empty string.
std::optional<std::string> form_data_name(std::string_view disposition) {
    std::string_view type;
    auto name = parameter(disposition, "name", type);
    if (!iequals(type, "form-data")) return std::nullopt;
    return name;
}

// The CRLF before a boundary belongs to the delimiter, not to the data. Boundary `AB` gives a
// delimiter of 6 bytes.
FirstPartReader::FirstPartReader(std::string boundary) : delimiter_{"\r\n--" + std::move(boundary)} {}

// Failure is final: once the state is failed, feed() returns malformed without looking at its
// input.
FirstPartReader::Step FirstPartReader::fail() {
    state_ = State::failed;
    pending_.clear();
    return Step::malformed;
}

FirstPartReader::Step FirstPartReader::feed(std::string_view piece, const std::function<bool(std::string_view)>& sink,
                                            bool at_end) {
    if (state_ == State::failed) return Step::malformed;
    if (state_ == State::done) return Step::part_end;
    pending_.append(piece);
    for (;;) {
        switch (state_) {
            case State::preamble: {
                // The first delimiter may open the body without its CRLF; a preamble before it is skipped.
                const std::string_view bare{delimiter_.data() + 2, delimiter_.size() - 2};
                if (at_body_start_) {
                    // What has arrived so far matches the start of the bare delimiter, so it is
                    // too early to decide. With `--AB`, a first piece of `--A` waits here.
                    if (pending_.size() < bare.size() && bare.starts_with(pending_) && !at_end) return Step::need_more;
                    at_body_start_ = false;
                    if (pending_.starts_with(bare)) {
                        pending_.erase(0, bare.size());
                        state_ = State::after_boundary;
                        break;
                    }
                }
                const auto at = pending_.find(delimiter_);
                if (at != std::string::npos) {
                    pending_.erase(0, at + delimiter_.size());
                    state_ = State::after_boundary;
                    break;
                }
                if (at_end) return fail();
                // Keep only what may still begin a delimiter.
                if (pending_.size() >= delimiter_.size())
                    pending_.erase(0, pending_.size() - (delimiter_.size() - 1));
                return Step::need_more;
            }
            case State::after_boundary: {
                // Two bytes are needed to tell the closing `--` from padding or a CRLF.
                if (pending_.size() < 2) return at_end ? fail() : Step::need_more;
                if (pending_.starts_with("--")) {
                    state_ = State::done;
                    pending_.clear();
                    return Step::no_part;
                }
                // Transport padding, then CRLF.
                const auto crlf = pending_.find("\r\n");
                if (crlf == std::string::npos) {
                    // A last '\r' may be half of a CRLF split between two pieces, so it is not
                    // judged as padding yet.
                    const auto padding = std::string_view{pending_}.substr(
                        0, pending_.ends_with('\r') ? pending_.size() - 1 : pending_.size());
                    if (padding.find_first_not_of(" \t") != std::string_view::npos || at_end) return fail();
                    // Bounds the buffer against padding that never ends.
                    if (pending_.size() > 1024) return fail();
                    return Step::need_more;
                }
                if (trim(std::string_view{pending_}.substr(0, crlf)).size() != 0) return fail();
                pending_.erase(0, crlf + 2);
                state_ = State::headers;
                break;
            }
            case State::headers: {
                const auto end = pending_.find("\r\n\r\n");
                // A part without headers has its blank line right after the boundary line. This
                // must win over `end`, which could then point at a blank line inside the data.
                const bool empty_headers = pending_.starts_with("\r\n");
                if (end == std::string::npos && !empty_headers) {
                    if (pending_.size() > kHeaderLimit || at_end) return fail();
                    return Step::need_more;
                }
                const std::size_t head_size = empty_headers ? 0 : end;
                if (head_size > kHeaderLimit) return fail();
                std::string_view head{pending_.data(), head_size};
                while (!head.empty()) {
                    const auto eol = head.find("\r\n");
                    const auto line = head.substr(0, eol);
                    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
                    const auto colon = line.find(':');
                    if (colon == std::string_view::npos) return fail();
                    if (iequals(trim(line.substr(0, colon)), "content-disposition")) {
                        auto name = form_data_name(trim(line.substr(colon + 1)));
                        // A missing or broken name becomes an empty one, and a later
                        // Content-Disposition line replaces an earlier one.
                        name_ = name.value_or(std::string{});
                    }
                }
                pending_.erase(0, empty_headers ? 2 : end + 4);
                state_ = State::data;
                // Bytes after the head stay in pending_, so the caller can act on the part's start
                // before the sink sees data. The next feed(), even with an empty piece, goes on
                // from them.
                return Step::part_start;
            }
            case State::data: {
                const auto [step, data] = scan(pending_, at_end);
                if (data > 0 && !sink(std::string_view{pending_}.substr(0, data))) {
                    // scan() may have set the state to done. Without this reset the next feed()
                    // would report part_end and the refused bytes would never reach the sink.
                    state_ = State::data;  // the data stays where it is, the delimiter too
                    return Step::need_more;
                }
                if (step == Step::part_end) pending_.clear();
                else pending_.erase(0, data);
                return step;
            }
            case State::done: return Step::part_end;
            case State::failed: return Step::malformed;
        }
    }
}

// Hands over the buffered bytes and leaves pending_ empty, so a later feed() won't deliver them
// again.
std::string FirstPartReader::take_held() { return std::exchange(pending_, std::string{}); }

FirstPartReader::Scan FirstPartReader::scan(std::string_view window, bool at_end) {
    if (state_ != State::data) return {fail(), 0};
    if (const auto at = find_in(window, delimiter_); at != std::string_view::npos) {
        state_ = State::done;
        return {Step::part_end, at};
    }
    // The input ended inside the part, with no delimiter to close it.
    if (at_end) return {fail(), 0};
    // Everything but a possible start of the delimiter is data for certain.
    const auto tail = delimiter_.size() - 1;
    return {Step::need_more, window.size() > tail ? window.size() - tail : 0};
}

}  // namespace kestrino::service::web::multipart
