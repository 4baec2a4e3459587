#include "service/web/routes/image_routes.hpp"

#include "service/db/image_data.hpp"
#include "service/db/image_queries.hpp"
#include "service/storage/storage_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "util/blocking.hpp"

#include <nlohmann/json.hpp>

#include <exception>

namespace kestrino::service::web::routes {

namespace {

constexpr const char* kAwaitFailed = "Failed to await async task";

asio::awaitable<Response> image_get_paginated(Call& call, ImagePageQuery query) {
    const auto [offset, limit] = query;
    // Init-captures: clang 14 cannot capture a structured binding by name.
    auto select = [db = call.state.db, offset = offset, limit = limit] {
        return db::image_data_select_page(*db, offset, limit);
    };
    try {
        auto selected = co_await util::spawn_blocking(*call.state.blocking, std::move(select), "image page");
        // The answer names only the failed job; the read's cause went to standard error.
        if (!selected)
            co_return message_response_into_response(api_error_from(selected.error().context(kAwaitFailed)));
        const auto& page = *selected;
        if (page.skipped.count > 0) call.state.log->warn("{}", db::unreadable_rows_text(page.skipped));
        nlohmann::ordered_json items = nlohmann::ordered_json::array();
        for (const auto& image : page.rows) items.push_back(db::image_data_to_json(image));
        co_return json_response(nlohmann::ordered_json{{"items", std::move(items)}, {"total", page.total}}.dump());
    } catch (const std::exception& e) {
        co_return message_response_into_response(api_error_from(util::Error{e.what()}.context(kAwaitFailed)));
    }
}

asio::awaitable<Response> image_delete_all(Call& call) {
    auto remove = [storage = call.state.storage] { return storage->storage_delete_all_images(); };
    try {
        // A failed deletion is not reported as a success.
        auto removed = co_await util::spawn_blocking(*call.state.blocking, std::move(remove), "image deletion");
        if (!removed) co_return message_response_into_response(api_error_from(removed.error().context(kAwaitFailed)));
    } catch (const std::exception& e) {
        co_return message_response_into_response(api_error_from(util::Error{e.what()}.context(kAwaitFailed)));
    }
    co_return message_response_into_response(api_message_ok("Success"));
}

}  // namespace

void image_routes(Router& router) {
    router.group("/api/images")
        .get("/", with_query(parse_image_page_query, image_get_paginated))
        .del("/", image_delete_all);
}

}  // namespace kestrino::service::web::routes
