/*
 * Serves the image records over HTTP: one handler reads a page of them, the other deletes them
 * all. Both hand their work to the blocking pool and wait for it without holding the coroutine's
 * thread. An error result and a thrown exception are turned into the same kind of error answer, so
 * neither leaves a handler as an exception. `image_routes` ties the handlers to their methods and
 * paths and describes them for the OpenAPI document.
 */
#include "service/web/routes/image_routes.hpp"

#include "service/db/image_data.hpp"
#include "service/db/image_queries.hpp"
#include "service/storage/storage_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "service/web/openapi/record_schemas.hpp"
#include "service/web/openapi/small_schemas.hpp"
#include "util/blocking.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace kestrino::service::web::routes {

namespace {

namespace records = openapi::records;
using openapi::NamedSchemas;
using openapi::Required;
using openapi::Schema;

// Context put on a failed job's error, whether the job returned the error or an exception brought
// it.
constexpr const char* kAwaitFailed = "Failed to await async task";

asio::awaitable<Response> image_get_paginated(const ImageServices& services, Call&, ImagePageQuery query) {
    const auto [offset, limit] = query;
    // Init-captures: clang 14 cannot capture a structured binding by name.
    auto select = [db = services.db, offset = offset, limit = limit] {
        // Runs on a pool thread. The lambda holds its own `shared_ptr` to the database, so the
        // read does not depend on the coroutine's reference to `services`.
        return db::image_data_select_page(*db, offset, limit);
    };
    try {
        auto selected = co_await util::spawn_blocking(*services.blocking, std::move(select), "image page");
        // The answer names only the failed job; the read's cause went to standard error.
        if (!selected)
            co_return message_response_into_response(api_error_from(selected.error().context(kAwaitFailed)));
        // Refers into `selected`, which stays in the coroutine frame until the answer is built.
        const auto& page = *selected;
        // Rows that could not be read do not fail the page: they are logged here and the answer
        // carries the rest.
        if (page.skipped.count > 0) services.log->warn("{}", db::unreadable_rows_text(page.skipped));
        // Made as an array from the start: a default-constructed value is null, so a page with no
        // rows would answer `"items":null` in place of `"items":[]`.
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        for (const auto& image : page.rows) items.push_back(db::image_data_to_json(image));
        // `ordered_json` keeps insertion order, so `items` comes before `total`. `dump` throws on
        // text that is not valid UTF-8, which is one reason the building of the answer is inside
        // the `try`.
        co_return json_response(nlohmann::ordered_json{{"items", std::move(items)}, {"total", page.total}}.dump());
    } catch (const std::exception& e) {
        co_return message_response_into_response(api_error_from(util::Error{e.what()}.context(kAwaitFailed)));
    }
}

asio::awaitable<Response> image_delete_all(const ImageServices& services, Call&) {
    auto remove = [storage = services.storage] { return storage->storage_delete_all_images(); };
    try {
        // A failed deletion is not reported as a success.
        auto removed = co_await util::spawn_blocking(*services.blocking, std::move(remove), "image deletion");
        if (!removed) co_return message_response_into_response(api_error_from(removed.error().context(kAwaitFailed)));
    } catch (const std::exception& e) {
        co_return message_response_into_response(api_error_from(util::Error{e.what()}.context(kAwaitFailed)));
    }
    // Reached only when the job ended without an error or exception, since both paths above
    // return.
    co_return message_response_into_response(api_message_ok("Success"));
}

}  // namespace

ApiGroup<ImageServices> image_routes() {
    // Builds a fresh schema at each use: for `total` here and for the `offset` and `limit`
    // parameters below.
    const auto count = [] { return Schema::integer().format("int64").minimum(0); };
    // Mirrors the object that `image_get_paginated` builds by hand; a field changed in one must be
    // changed in the other.
    const auto page = Schema::object()
                          .property("items", Schema::array(records::image_data_schema()), Required::yes)
                          .property("total", count(), Required::yes);
    return {
        .prefix = "/images",
        .tag = "images",
        .tag_description = "Query images.",
        .routes = {
            {.method = http::verb::get,
             .path = "/",
             .handler = with_query(parse_image_page_query, image_get_paginated),
             .operation = {.summary = "Returns all images that match the query.",
                           .operation_id = "image_get_paginated",
                           .parameters = {{.name = "offset", .in = "query", .required = true, .schema = count()},
                                          {.name = "limit", .in = "query", .required = true, .schema = count()}},
                           .responses = {{"200", openapi::json_response(page)}}},
             .components =
                 [](NamedSchemas& schemas) {
                     // Once for the page's item schema and once for the item inside it, as the page nests it.
                     records::image_data_status_schema(schemas);
                     records::image_data_status_schema(schemas);
                 }},
            {.method = http::verb::delete_,
             .path = "/",
             .handler = image_delete_all,
             .operation = {.summary = "Deletes all images.",
                           .operation_id = "image_delete_all",
                           .responses = {{"200", openapi::message_response()}}},
             .components = openapi::message_response_component},
        },
    };
}

}  // namespace kestrino::service::web::routes
