#include "service/web/routes/model_routes.hpp"

#include "service/config/config_service.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/dto/tesselo_dto.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "util/blocking.hpp"

namespace kestrino::service::web::routes {

namespace {

namespace api = tesselo::api;

asio::awaitable<Response> model_get(Call& call, ModelQuery model_query) {
    const auto variant = model_query.variant == ModelVariant::Latest ? api::ModelVariant::LATEST
                                                                     : api::ModelVariant::PRIMARY;
    auto model = co_await api::tesselo_service_download_model(*call.state.tesselo, model_query.dataset_id, variant);
    if (!model)
        co_return message_response_into_response(api_error_from(util::Error{"Failed to download model"}));
    co_return json_response(tesselo::dto::model_to_json(*model).dump());
}

asio::awaitable<Response> model_open_dir(Call& call) {
    auto open = [config = call.state.config] { config->open_models_dir(); };
    co_await util::spawn_blocking(*call.state.blocking, std::move(open), "open models folder");
    co_return message_response_into_response(api_message_ok("Success"));
}

}  // namespace

void model_routes(Router& router) {
    router.group("/api/models").get("/", with_query(parse_model_query, model_get)).post("/open-dir", model_open_dir);
}

}  // namespace kestrino::service::web::routes
