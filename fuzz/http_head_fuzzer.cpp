// The checks the web server makes of every request head a local client sends: the head as the
// HTTP parser takes it, the split of a target in absolute form, the refusals before any route, and
// the answer to a head that could not be read. A target in absolute form must become an origin
// form that is itself no absolute form.
#include "service/web/request_policy.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace web = kestrino::service::web;
namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view received{reinterpret_cast<const char*>(data), size};
    http::request_parser<http::empty_body> parser;
    parser.header_limit(16 * 1024);
    boost::system::error_code ec;
    parser.put(boost::asio::buffer(received.data(), received.size()), ec);
    if (ec || !parser.is_header_done()) {
        (void)web::head_error(ec, parser.get(), received);
        return 0;
    }
    auto& head = parser.get();
    std::optional<std::string> authority;
    if (auto absolute = web::split_absolute_target(head.target())) {
        if (!absolute->origin_form.starts_with('/') || web::split_absolute_target(absolute->origin_form)) std::abort();
        authority = std::string{absolute->authority};
        head.target(absolute->origin_form);
    }
    const std::string_view target = head.target();
    (void)web::check_request(head, parser.chunked(), target.substr(0, target.find('?')), 8080, authority);
    return 0;
}
