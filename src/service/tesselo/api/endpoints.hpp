#pragma once

#include "service/device/device_key.hpp"
#include "service/service_fwd.hpp"
#include "service/tesselo/api/api_result.hpp"
#include "service/tesselo/api/http_client.hpp"
#include "service/tesselo/api/records.hpp"
#include "util/cancellation.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/uuid/uuid.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrino::service::tesselo::api {

namespace asio = boost::asio;

using Query = std::vector<std::pair<std::string, std::string>>;

// A request for the API base URL followed by `path`, with the query pairs form-encoded in order
// and a JSON body sent as "application/json". A URL that does not parse is a Builder http_error.
util::Result<HttpRequest> build_request(std::string_view api_url, HttpMethod method, std::string_view path,
                                        const Query& query = {}, std::optional<std::string> json_body = std::nullopt);

// application/x-www-form-urlencoded: a space becomes "+", every byte but ASCII letters, digits
// and "*-._" a percent escape.
std::string form_encode(std::string_view text);

// The cloud requests. Each goes through tesselo_api_send unless said otherwise; failures come
// back as their kind, already logged there.

// POST "/auth/login?isKestrino=true" with the credentials; sent once, without session renewal
// and without touching the state on success. The reply body is not read.
asio::awaitable<ApiResult<Done>> tesselo_api_login(TesseloService& service, const TesseloCredentials& credentials);

// GET "/accounts/image-upload-details".
asio::awaitable<ApiResult<ImageUploadDetails>> tesselo_api_get_upload_details(TesseloService& service);

// DELETE "/auth/logout"; the reply is not read.
asio::awaitable<ApiResult<Done>> tesselo_api_logout(TesseloService& service);

// GET "/devices?limit=250".
asio::awaitable<ApiResult<GetDevicesResponse>> tesselo_service_get_registered_devices(TesseloService& service);

// POST "/devices" with the key; stores the outcome as the device's cloud status and returns
// whether it is registered. Does nothing (false) while the service is disabled.
asio::awaitable<bool> tesselo_service_register_device(TesseloService& service, device::OwnedDeviceKey key);

// DELETE "/devices?articleNumber=..&serialNumber=.."; NotFound counts as done. Stores the
// outcome as the device's cloud status; does nothing while the service is disabled.
asio::awaitable<void> tesselo_service_deregister_device(TesseloService& service, device::OwnedDeviceKey key);

// POST "/devices/bulk" with the keys as a JSON array, an empty list too.
asio::awaitable<ApiResult<Done>> tesselo_service_register_devices(TesseloService& service,
                                                                  std::vector<device::OwnedDeviceKey> keys);

// GET "/models/primary" or "/models/latest" with "datasetId".
asio::awaitable<ApiResult<Model>> tesselo_api_get_model(TesseloService& service, boost::uuids::uuid dataset_id,
                                                        ModelVariant variant);

// GET "/datasets/{id}".
asio::awaitable<ApiResult<Dataset>> tesselo_api_get_dataset(TesseloService& service, boost::uuids::uuid dataset_id);

// Fetches the upload details and restarts the upload service with their connection string.
// The error is the kind's display text, or the restart's own error.
asio::awaitable<util::Result<void>> tesselo_service_refresh_upload_connection(TesseloService& service);

// The model file's bytes, shared read-only.
using ModelBytes = std::shared_ptr<const std::string>;

// GET "/models/{id}/data" with 30 s for the whole exchange. With a token, a cancellation that
// comes first gives Cancelled at once and abandons the exchange. A body that breaks off gives its
// kind without a log line; so does a file longer than `max_bytes`, cut off as soon as it shows.
asio::awaitable<ApiResult<ModelBytes>> tesselo_model_data_request(TesseloService& service, boost::uuids::uuid model_id,
                                                                  std::optional<util::CancellationToken> cancel = {},
                                                                  std::optional<std::uint64_t> max_bytes = {});

// Writes the model to `path` through a temporary file in the same folder that replaces it only
// when complete; logs "Model saved to file (size) 'path'", or logs the failure and returns it.
// Blocking.
util::Result<void> save_model_file(const std::filesystem::path& path, const ModelBytes& bytes, spdlog::logger& log);

// Fetches the model file and saves it with save_model_file at `path` on the blocking pool, as the
// service's own work (its task waits for it at its end); completes once the save has ended, so a
// file saved is under its name by then. Nothing is written on failure.
asio::awaitable<ApiResult<Done>> tesselo_api_download_model_data(TesseloService& service, boost::uuids::uuid model_id,
                                                                 std::filesystem::path path,
                                                                 std::optional<util::CancellationToken> cancel = {});

// The models route's flow: the record of the variant, then its file, saved under the models
// folder by the record's parsed id on the blocking pool. The record once the save has ended (a
// failed save is only logged), or the kind of the failed request; nothing is written on failure.
asio::awaitable<ApiResult<Model>> tesselo_service_download_model(TesseloService& service,
                                                                 boost::uuids::uuid dataset_id, ModelVariant variant);

// "512 B", "1.54 kB", "2.50 MB": decimal units, two decimals unless whole.
std::string format_byte_size(double bytes);

}  // namespace kestrino::service::tesselo::api
