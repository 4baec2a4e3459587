/*
 * Turns calls on the Tesselo HTTP API into requests and their replies into typed results. Most
 * calls take one path: build_request makes the URL and body, then send_and_read decodes the reply
 * or send_only drops it; a request that could not be built ends there, before anything is sent.
 * Single-device registration and deregistration also write their outcome to the device registry,
 * and a model download chains a metadata lookup, a data request and a file save run as a blocking
 * job. The coroutines hold the service by reference across their waits, so it must outlive them.
 */
#include "service/tesselo/api/endpoints.hpp"

#include "core/app_paths.hpp"
#include "platform/fs.hpp"
#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/tesselo/api/send.hpp"
#include "service/tesselo/dto/tesselo_dto.hpp"
#include "service/tesselo/tesselo_service.hpp"
#include "service/tesselo/upload/upload_service.hpp"
#include "util/blocking.hpp"
#include "util/oneshot.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <span>

namespace kestrino::service::tesselo::api {

namespace {

constexpr auto kModelDataTimeout = std::chrono::seconds{30};
constexpr std::size_t kWriteChunk = 8192;

// Compact JSON. With the replace handler, bytes that are not valid UTF-8 come out as U+FFFD; the
// library's default handler would throw on them.
std::string json_text(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Reads the whole body and decodes it; a failure of either goes through tesselo_api_on_error.
template <class T, class Parse>
ApiResult<T> read_reply(TesseloService& service, HttpResponse& response, Parse parse) {
    // The body is itself a result: the exchange can succeed and reading the body still fail. It
    // must be checked before parse dereferences it.
    if (!response.body) return tesselo_api_error(tesselo_api_on_error(service, response.body.error()));
    auto record = parse(*response.body);
    if (!record)
        return tesselo_api_error(tesselo_api_on_error(
            service, http_error(HttpError{.kind = HttpErrorKind::Decode, .url = response.url, .status = 0,
                                          .cause = record.error().message()})));
    return std::move(*record);
}

// `built` is taken by value because callers pass a temporary and return the awaitable at once; the
// coroutine starts only when awaited, by which time a reference would dangle.
template <class T, class Parse>
asio::awaitable<ApiResult<T>> send_and_read(TesseloService& service, util::Result<HttpRequest> built, Parse parse) {
    if (!built) co_return tesselo_api_error(tesselo_api_error_kind(built.error()));
    auto sent = co_await tesselo_api_send(service, std::move(*built));
    // This error already has the form callers get, so it is passed on without a second mapping.
    if (!sent) co_return sent.error();
    co_return read_reply<T>(service, *sent, parse);
}

// For calls where only success or failure matters. The reply's body is not looked at, so a body
// that failed to read does not turn the call into an error.
asio::awaitable<ApiResult<Done>> send_only(TesseloService& service, util::Result<HttpRequest> built) {
    if (!built) co_return tesselo_api_error(tesselo_api_error_kind(built.error()));
    auto sent = co_await tesselo_api_send(service, std::move(*built));
    if (!sent) co_return sent.error();
    co_return Done{};
}

std::string key_json(const device::OwnedDeviceKey& key) {
    nlohmann::ordered_json j;
    to_json(j, key);
    return json_text(j);
}

}  // namespace

// Encodes one query name or value byte by byte: a space becomes '+', other bytes outside the kept
// set become %XX. So "a b/~" gives "a+b%2F%7E". The loop variable is unsigned because std::isalnum
// is undefined for negative values, which bytes from 0x80 up would be where char is signed.
std::string form_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_')
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Joins api_url and path as they stand; only query names and values are encoded. A path must
// therefore already be fit for a URL and hold no '?' of its own when a query follows: "/devices"
// with limit 250 ends in "/devices?limit=250".
util::Result<HttpRequest> build_request(std::string_view api_url, HttpMethod method, std::string_view path,
                                        const Query& query, std::optional<std::string> json_body) {
    std::string url{api_url};
    url += path;
    for (std::size_t i = 0; i < query.size(); ++i) {
        url += i == 0 ? '?' : '&';
        url += form_encode(query[i].first);
        url += '=';
        url += form_encode(query[i].second);
    }
    // The parse result is a view into `url`, so `url` may be moved into the request only after
    // these checks. parse_uri wants a scheme, and the host test turns away URLs that parse but
    // name no server.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority() || parsed->host().empty())
        return http_error(HttpError{.kind = HttpErrorKind::Builder, .url = loggable_url(url), .status = 0,
                                    .cause = "relative URL without a base"});
    HttpRequest request{.method = method, .url = std::move(url), .headers = {}, .body = std::nullopt, .timeout = {}};
    // The content type is set only along with a body, so GET and DELETE requests built here carry
    // neither.
    if (json_body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(json_body);
    }
    return request;
}

// Credentials come by reference and are read when the coroutine first runs, so they must live
// until it is awaited; nothing reads them after the first wait.
asio::awaitable<ApiResult<Done>> tesselo_api_login(TesseloService& service, const TesseloCredentials& credentials) {
    Query query;
    query.emplace_back("isKestrino", "true");
    auto built = build_request(service.api().api_url(), HttpMethod::Post, "/auth/login", query,
                               json_text(dto::tesselo_credentials_to_json(credentials)));
    if (!built) co_return tesselo_api_error(tesselo_api_error_kind(built.error()));
    auto sent = co_await tesselo_api_perform(service, std::move(*built));
    if (!sent) co_return tesselo_api_error(tesselo_api_on_error(service, sent.error()));
    const auto& response = *sent;
    // tesselo_api_perform is used directly here, so the status is judged on the spot: 401 or 503
    // becomes a Status error, while anything outside 400 to 599 counts as logged in.
    if (response.status >= 400 && response.status <= 599)
        co_return tesselo_api_error(tesselo_api_on_error(
            service, http_error(HttpError{.kind = HttpErrorKind::Status, .url = response.url, .status = response.status,
                                          .cause = {}})));
    co_return Done{};
}

asio::awaitable<ApiResult<ImageUploadDetails>> tesselo_api_get_upload_details(TesseloService& service) {
    return send_and_read<ImageUploadDetails>(
        service, build_request(service.api().api_url(), HttpMethod::Get, "/accounts/image-upload-details"),
        parse_image_upload_details);
}

asio::awaitable<ApiResult<Done>> tesselo_api_logout(TesseloService& service) {
    return send_only(service, build_request(service.api().api_url(), HttpMethod::Delete, "/auth/logout"));
}

asio::awaitable<ApiResult<GetDevicesResponse>> tesselo_service_get_registered_devices(TesseloService& service) {
    return send_and_read<GetDevicesResponse>(
        service, build_request(service.api().api_url(), HttpMethod::Get, "/devices", {{"limit", "250"}}),
        parse_get_devices_response);
}

// The key is taken by value since key.view() is read after the wait. When the service is disabled
// the result is false and the registry keeps the status it had; otherwise the status is written on
// success and on failure, with the error text in the latter case.
asio::awaitable<bool> tesselo_service_register_device(TesseloService& service, device::OwnedDeviceKey key) {
    if (tesselo_service_is_disabled(service)) co_return false;
    auto built = build_request(service.api().api_url(), HttpMethod::Post, "/devices", Query{}, key_json(key));
    auto done = co_await send_only(service, std::move(built));
    device::DeviceTesseloStatus status{.is_registered = done.has_value(), .error = {}};
    if (!done) status.error = done.error().message();
    service.registry().set_tesselo_status(key.view(), std::move(status));
    co_return done.has_value();
}

asio::awaitable<void> tesselo_service_deregister_device(TesseloService& service, device::OwnedDeviceKey key) {
    if (tesselo_service_is_disabled(service)) co_return;
    Query query;
    query.emplace_back("articleNumber", key.article_number);
    query.emplace_back("serialNumber", key.serial_number);
    auto built = build_request(service.api().api_url(), HttpMethod::Delete, "/devices", query);
    auto done = co_await send_only(service, std::move(built));
    device::DeviceTesseloStatus status{.is_registered = false, .error = {}};
    // NotFound means the device is already absent on the server, which is what was asked for, so
    // no error is recorded. Other failures leave their message in the status.
    if (!done && tesselo_api_error_of(done.error()) != TesseloApiError::NotFound) status.error = done.error().message();
    service.registry().set_tesselo_status(key.view(), std::move(status));
}

// Registers many devices with one request. Unlike the single-device call it does not test whether
// the service is disabled and leaves the registry's statuses alone; the caller gets the outcome.
asio::awaitable<ApiResult<Done>> tesselo_service_register_devices(TesseloService& service,
                                                                  std::vector<device::OwnedDeviceKey> keys) {
    // Starting from an explicit array makes an empty key list serialize as "[]"; a
    // default-constructed value would give "null".
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& key : keys) {
        nlohmann::ordered_json j;
        to_json(j, key);
        list.push_back(std::move(j));
    }
    return send_only(service,
                     build_request(service.api().api_url(), HttpMethod::Post, "/devices/bulk", {}, json_text(list)));
}

asio::awaitable<ApiResult<Model>> tesselo_api_get_model(TesseloService& service, boost::uuids::uuid dataset_id,
                                                        ModelVariant variant) {
    const auto path = variant == ModelVariant::PRIMARY ? "/models/primary" : "/models/latest";
    return send_and_read<Model>(
        service, build_request(service.api().api_url(), HttpMethod::Get, path, {{"datasetId", uuid_text(dataset_id)}}),
        parse_model);
}

asio::awaitable<ApiResult<Dataset>> tesselo_api_get_dataset(TesseloService& service, boost::uuids::uuid dataset_id) {
    return send_and_read<Dataset>(
        service, build_request(service.api().api_url(), HttpMethod::Get, "/datasets/" + uuid_text(dataset_id)),
        parse_dataset);
}

// Fetches fresh upload details, then restarts the upload service with their connection string. If
// the fetch fails, restart is not called.
asio::awaitable<util::Result<void>> tesselo_service_refresh_upload_connection(TesseloService& service) {
    auto details = co_await tesselo_api_get_upload_details(service);
    if (!details)
        co_return util::Error{details.error().message(), util::ErrorKind::unavailable};
    co_return co_await service.upload()->restart(std::move(details->kestrino_connection_string));
}

asio::awaitable<ApiResult<ModelBytes>> tesselo_model_data_request(TesseloService& service, boost::uuids::uuid model_id,
                                                                  std::optional<util::CancellationToken> cancel,
                                                                  std::optional<std::uint64_t> max_bytes) {
    auto built = build_request(service.api().api_url(), HttpMethod::Get, "/models/" + uuid_text(model_id) + "/data");
    if (!built) co_return tesselo_api_error(tesselo_api_error_kind(built.error()));
    auto request = std::move(*built);
    // Set for this request alone; build_request leaves the timeout empty.
    request.timeout = kModelDataTimeout;
    request.max_body = max_bytes;
    // The pointer refers to the token in this coroutine's own frame, so it stays valid for the
    // whole wait.
    auto sent = co_await tesselo_api_send(service, std::move(request), cancel ? &*cancel : nullptr);
    if (!sent) co_return sent.error();
    // A cancellation after the answer arrived still wins: the caller has called the download off.
    if (cancel && cancel->is_cancelled()) co_return tesselo_api_error(TesseloApiError::Cancelled);
    if (!sent->body) co_return tesselo_api_error(tesselo_api_error_kind(sent->body.error()));
    // The body is moved, not copied, into a shared immutable string, so passing ModelBytes on to
    // the save job costs only a pointer.
    co_return ModelBytes{std::make_shared<const std::string>(std::move(*sent->body))};
}

// Decimal units, with decimals only when the scaled value is not whole: 512 gives "512 B", 1500
// "1.50 kB", 2000000 "2 MB". The unit is chosen before rounding, so 999999 reads "1000.00 kB".
std::string format_byte_size(double bytes) {
    // NaN fails every comparison below and would otherwise come out as a number of bytes.
    if (std::isnan(bytes)) return "NaN";
    std::string_view unit = "B";
    double value = bytes;
    if (bytes >= 1'000'000.0) {
        unit = "MB";
        value = bytes / 1'000'000.0;
    } else if (bytes >= 1000.0) {
        unit = "kB";
        value = bytes / 1000.0;
    }
    if (value == std::trunc(value)) {
        // A whole negative value shows as zero: -5 gives "0 B".
        const auto whole = value < 0 ? 0.0 : value;
        return fmt::format("{:.0f} {}", whole, unit);
    }
    return fmt::format("{:.2f} {}", value, unit);
}

// Writes to a temporary file in the target's directory and gives it the final name only through
// commit, after the last byte. It blocks, so coroutines should run it through start_blocking.
// Failures are logged here as well as returned.
util::Result<void> save_model_file(const std::filesystem::path& path, const ModelBytes& bytes, spdlog::logger& log) {
    auto failed = [&](util::Error cause, std::string_view what) {
        auto error = std::move(cause).context(fmt::format("Failed to {} model file '{}'", what, path.string()));
        log.error("{}", error.chain());
        return error;
    };
    auto temp = platform::TempFile::create(path.parent_path(), ".model-", std::nullopt);
    if (!temp) return failed(std::move(temp.error()), "create");
    std::size_t written = 0;
    const std::span<const std::byte> all{reinterpret_cast<const std::byte*>(bytes->data()), bytes->size()};
    while (written < all.size()) {
        // The last piece is whatever remains: 20000 bytes go out as 8192, 8192 and 3616. With no
        // bytes the loop is skipped and an empty file is committed.
        const auto piece = all.subspan(written, std::min(kWriteChunk, all.size() - written));
        // On a failure the temporary file goes; an older model of that name stays whole.
        if (auto ok = platform::write_all(temp->fd(), piece); !ok) return failed(std::move(ok.error()), "save");
        written += piece.size();
    }
    if (auto ok = temp->commit(path); !ok) return failed(std::move(ok.error()), "save");
    log.info("Model saved to file ({}) '{}'", format_byte_size(static_cast<double>(written)), path.string());
    return {};
}

asio::awaitable<ApiResult<Done>> tesselo_api_download_model_data(TesseloService& service, boost::uuids::uuid model_id,
                                                                 std::filesystem::path path,
                                                                 std::optional<util::CancellationToken> cancel) {
    auto bytes = co_await tesselo_model_data_request(service, model_id, std::move(cancel));
    if (!bytes) co_return bytes.error();
    // The save belongs to the service, whose task waits for it at its end; the request waits for
    // it too, so that whoever asked finds the file under its name once answered. The channel's
    // sender goes with the job, run or dropped, and ends the wait either way.
    auto [sender, saved] = util::make_oneshot<bool>();
    // The job owns all it needs (path, shared bytes, log handle, sender), so it does not depend on
    // this coroutine's frame still existing.
    auto save = [path = std::move(path), data = std::move(*bytes), log = service.log_handle(),
                 ended = std::move(sender)] { save_model_file(path, data, *log); };
    service.start_blocking(std::move(save), "model file save");
    // No value is ever sent; the wait ends when the sender is destroyed with the job. Done
    // therefore says that the data arrived and the job is over, while the outcome of the save
    // itself is in the log.
    co_await saved.receive();
    co_return Done{};
}

// The metadata comes first because its id gives both the data URL and the file path. The model is
// returned only after the download call has succeeded.
asio::awaitable<ApiResult<Model>> tesselo_service_download_model(TesseloService& service,
                                                                 boost::uuids::uuid dataset_id, ModelVariant variant) {
    auto model = co_await tesselo_api_get_model(service, dataset_id, variant);
    if (!model) co_return model.error();
    // The file name comes from the parsed id alone, never from text of the reply.
    auto path = core::model_file_path(service.config().paths, model->id);
    auto done = co_await tesselo_api_download_model_data(service, model->id, std::move(path));
    if (!done) co_return done.error();
    co_return std::move(*model);
}

}  // namespace kestrino::service::tesselo::api
