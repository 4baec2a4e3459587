/*
 * Turns a route's declared path and verb into the forms the API document uses; mounting builds its
 * paths with the same function, so served and documented paths agree.
 */
#include "service/web/routes/api_group.hpp"

#include <stdexcept>

namespace kestrino::service::web::routes {

// With the prefix "/devices", "/" gives "/devices" and "/{device_id}" gives
// "/devices/{device_id}".
std::string document_path(std::string_view prefix, std::string_view path) {
    return path == "/" ? std::string{prefix} : std::string{prefix} + std::string{path};
}

openapi::Method document_method(http::verb method) {
    switch (method) {
    case http::verb::get: return openapi::Method::get;
    case http::verb::put: return openapi::Method::put;
    case http::verb::post: return openapi::Method::post;
    case http::verb::delete_: return openapi::Method::delete_;
    case http::verb::options: return openapi::Method::options;
    case http::verb::head: return openapi::Method::head;
    case http::verb::patch: return openapi::Method::patch;
    case http::verb::trace: return openapi::Method::trace;
    // A verb outside the eight, such as CONNECT, throws while the document is built; mounting does
    // not come through here.
    default: throw std::invalid_argument{"no path item member for the method " + std::string{http::to_string(method)}};
    }
}

}  // namespace kestrino::service::web::routes
