#pragma once

#include "platform/fs.hpp"
#include "service/web/reply.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/span_body.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrino::service::web {

// Read size when a file is streamed.
inline constexpr std::size_t kStaticChunkSize = 65'536;

// A file reply: its header (status, type, length, dates, range) and the open file, of which
// `length` bytes from `offset` are sent as the body (none for HEAD).
struct FileReply {
    http::response<http::empty_body> header;
    platform::UniqueFd file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A reply whose body is text that outlives every connection (the API document, the documentation
// page's files): sent from where it lies, not copied into each reply.
using BorrowedResponse = http::response<http::span_body<const char>>;

using StaticReply = std::variant<Response, FileReply, BorrowedResponse>;

// The static file service over the web root: GET and HEAD only; a path is percent-decoded and
// resolved canonically below the root (".." segments, and links that lead out of it, count as
// missing); a folder is served through its index.html, after a 307 to the path with "/" when
// it lacks one; modification-time conditions and single byte ranges are honoured. Blocking: it
// opens and inspects files.
StaticReply serve_static(const std::filesystem::path& root, const Request& request);

// Content type by file name extension; "application/octet-stream" when unknown.
std::string_view content_type_for(const std::filesystem::path& file);

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") and back; nullopt for other forms.
std::string http_date(std::int64_t unix_seconds);
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace kestrino::service::web
