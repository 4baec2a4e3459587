#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kestrino::service::web::multipart {

// The boundary of a `multipart/form-data` Content-Type value (type compared without regard to
// case, the parameter quoted or not); nullopt when the value is no such type or the boundary is
// missing or not 1 to 70 characters.
std::optional<std::string> form_data_boundary(std::string_view content_type);

// The `name` parameter of a Content-Disposition value of type form-data; nullopt otherwise.
std::optional<std::string> form_data_name(std::string_view disposition);

// Reads the first part of a multipart body as it arrives, in pieces of any size, without holding
// more of it than one delimiter's length beyond the piece at hand. Everything after the first
// part is never looked at.
class FirstPartReader {
public:
    enum class Step {
        need_more,   // feed the next piece
        part_start,  // the first part's headers are complete: name() is known; feed on (an empty piece is fine)
        part_end,    // the first part is complete: every data byte went to the sink
        no_part,     // the body closes without any part
        malformed,   // not a multipart body of this boundary
    };

    explicit FirstPartReader(std::string boundary);

    // Takes `piece` and advances as far as it can, handing the first part's data to `sink` (which
    // may return false to stop: malformed is then not reported, the reader just stays where it
    // is). At the end of the body (an empty piece with `at_end`) a part or delimiter left open is
    // malformed.
    Step feed(std::string_view piece, const std::function<bool(std::string_view)>& sink, bool at_end = false);

    // The part's data kept by the caller, for a caller that receives it into buffers of its own and
    // would not have it copied: once part_start has been returned, take_held() hands over what the
    // reader holds of the data (its first bytes, not yet looked at), and from then on scan() is
    // called in place of feed().
    std::string take_held();

    struct Scan {
        Step step;          // need_more, part_end, or malformed at the end of the body
        std::size_t data;   // how many of the window's first bytes are the part's data for certain
    };
    // Looks at `window`, the bytes of the data not yet known to be data: what the last scan left
    // over beyond its `data` (never a delimiter's length), then what has arrived since. part_end
    // when the delimiter closes the part in the window: `data` ends where it begins. Without it,
    // all but the bytes that may begin a delimiter are data; at the end of the body (`at_end`, the
    // window then holding all that is left) the part is left open: malformed.
    Scan scan(std::string_view window, bool at_end = false);

    // The part's `name` from its Content-Disposition, once part_start has been returned; empty
    // when the part has none.
    const std::string& name() const noexcept { return name_; }

    // Headers above this size are malformed.
    static constexpr std::size_t kHeaderLimit = 16 * 1024;

private:
    enum class State { preamble, after_boundary, headers, data, done, failed };

    Step fail();

    std::string delimiter_;  // "\r\n--" + boundary; the first one may lack the CRLF
    std::string pending_;
    State state_ = State::preamble;
    std::string name_;
    bool at_body_start_ = true;  // the first delimiter may stand there without its CRLF
};

}  // namespace kestrino::service::web::multipart
