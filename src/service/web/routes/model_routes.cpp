/*
 * Serves two model actions: fetching a dataset's model through the cloud service, answered with
 * the model as JSON, and opening the models folder on the machine the service runs on. The fetch
 * is awaited as a coroutine of its own, while opening the folder is a blocking call and goes to
 * the pool. `model_routes` binds both to their paths and describes them.
 */
#include "service/web/routes/model_routes.hpp"

#include "service/config/config_service.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/dto/tesselo_dto.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/web/decode/request_types.hpp"
#include "service/web/extract.hpp"
#include "service/web/openapi/small_schemas.hpp"
#include "util/blocking.hpp"

namespace kestrino::service::web::routes {

namespace {

namespace api = tesselo::api;

asio::awaitable<Response> model_get(const ModelServices& services, Call&, ModelQuery model_query) {
    // Maps the request's enum to the cloud API's own one. Only `Latest` selects `LATEST`; whatever
    // else the query type holds selects `PRIMARY`, so a new value would land there until it is
    // mapped here.
    const auto variant = model_query.variant == ModelVariant::Latest ? api::ModelVariant::LATEST
                                                                     : api::ModelVariant::PRIMARY;
    auto model = co_await api::tesselo_service_download_model(*services.tesselo, model_query.dataset_id, variant);
    // The client gets this fixed text; the cause held by `model` is not passed on.
    if (!model)
        co_return message_response_into_response(api_error_from(util::Error{"Failed to download model"}));
    co_return json_response(tesselo::dto::model_to_json(*model).dump());
}

asio::awaitable<Response> model_open_dir(const ModelServices& services, Call&) {
    // The job keeps its own `shared_ptr` to the configuration, so it does not rely on `services`
    // while it runs on the pool.
    auto open = [config = services.config] { config->open_models_dir(); };
    co_await util::spawn_blocking(*services.blocking, std::move(open), "open models folder");
    co_return message_response_into_response(api_message_ok("Success"));
}

}  // namespace

ApiGroup<ModelServices> model_routes() {
    // Only the GET reads a query, so only its handler is wrapped by `with_query`; the POST takes
    // no input.
    return {
        .prefix = "/models",
        .tag = "models",
        .tag_description = "Model management.",
        .routes = {
            {.method = http::verb::get,
             .path = "/",
             .handler = with_query(parse_model_query, model_get),
             .operation = {.summary = "Starts a model file download.",
                           .operation_id = "model_get",
                           .parameters = openapi::model_query_params(),
                           .responses = {{"200", openapi::json_response(openapi::model_schema())}}}},
            {.method = http::verb::post,
             .path = "/open-dir",
             .handler = model_open_dir,
             .operation = {.summary = "Opens the models directory.",
                           .operation_id = "model_open_dir",
                           .responses = {{"200", openapi::empty_response()}}}},
        },
    };
}

}  // namespace kestrino::service::web::routes
