#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/api/records.hpp"
#include "service/tesselo/api/tesselo_api.hpp"
#include "service/tesselo/api/tesselo_api_error.hpp"
#include "service/tesselo/dto/tesselo_dto.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"
#include "util/gcc12_bogus_warning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kestrino::service::tesselo::api {
namespace {

using testing::HasSubstr;

struct ApiUrlCase {
    const char* name;
    const char* website;
    const char* api_url;  // or the error message
    bool ok;
};

const ApiUrlCase kApiUrls[] = {
    {"host_only", "https://tesselo.example.com", "https://api-tesselo.example.com", true},
    {"root_path", "https://tesselo.example.com/", "https://api-tesselo.example.com", true},
    {"base_path", "https://h.example.com/base/", "https://api-h.example.com/base", true},
    {"all_trailing_slashes", "https://h.example.com/base///", "https://api-h.example.com/base", true},
    {"port_and_user_kept", "https://user:pw@h.example.com:8443/x", "https://user:pw@api-h.example.com:8443/x", true},
    {"ipv4_becomes_a_name", "https://127.0.0.1:1", "https://api-127.0.0.1:1", true},
    {"ipv6_literal", "https://[::1]:8443/", "Failed to extract Tesselo host", false},
    {"no_authority", "mailto:someone", "Tesselo URL is missing authority", false},
    {"not_a_uri", "tesselo.example.com", "Failed to parse Tesselo URL", false},
};

class ApiUrl : public testing::TestWithParam<ApiUrlCase> {};

TEST_P(ApiUrl, IsDerivedFromTheWebsiteAddress) {
    const auto& c = GetParam();
    auto derived = derive_api_url(c.website);
    ASSERT_EQ(derived.has_value(), c.ok);
    EXPECT_EQ(c.ok ? *derived : derived.error().message(), c.api_url);
}

INSTANTIATE_TEST_SUITE_P(TesseloApi, ApiUrl, testing::ValuesIn(kApiUrls),
                         [](const auto& info) { return std::string{info.param.name}; });

struct KindCase {
    HttpErrorKind kind;
    long status;
    const char* url;
    TesseloApiError expected;
};

TEST(TesseloApiError, ClassifiesEveryFailure) {
    const KindCase cases[] = {
        {HttpErrorKind::Status, 400, "https://api-h/auth/login?isKestrino=true", TesseloApiError::Unauthorized},
        {HttpErrorKind::Status, 400, "https://api-h/base/auth/login", TesseloApiError::Unauthorized},
        {HttpErrorKind::Status, 400, "https://api-h/devices?x=/auth/login", TesseloApiError::InternalError},
        {HttpErrorKind::Status, 400, "https://api-h/devices", TesseloApiError::InternalError},
        {HttpErrorKind::Status, 401, "https://api-h/devices", TesseloApiError::Unauthorized},
        {HttpErrorKind::Status, 403, "https://api-h/devices", TesseloApiError::NotFound},
        {HttpErrorKind::Status, 404, "https://api-h/devices", TesseloApiError::NotFound},
        {HttpErrorKind::Status, 408, "https://api-h/devices", TesseloApiError::Unreachable},
        {HttpErrorKind::Status, 409, "https://api-h/devices", TesseloApiError::InternalError},
        {HttpErrorKind::Status, 503, "https://api-h/devices", TesseloApiError::InternalError},
        {HttpErrorKind::Request, 0, "https://api-h/devices", TesseloApiError::Unreachable},
        {HttpErrorKind::Builder, 0, "x", TesseloApiError::InternalError},
        {HttpErrorKind::Redirect, 0, "https://api-h/devices", TesseloApiError::InternalError},
        {HttpErrorKind::Body, 0, "https://api-h/devices", TesseloApiError::InternalError},
        {HttpErrorKind::Decode, 0, "https://api-h/devices", TesseloApiError::InternalError},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tesselo_api_error_kind(HttpError{.kind = c.kind, .url = c.url, .status = c.status, .cause = {}}),
                  c.expected)
            << c.url << " " << c.status;
    EXPECT_EQ(tesselo_api_error_display(TesseloApiError::Unauthorized), "Tesselo credentials are missing or invalid");
    EXPECT_EQ(tesselo_api_error_debug(TesseloApiError::NotFound), "NotFound");
    // As an error value: the display text, and the kind back from it.
    for (auto kind : {TesseloApiError::Unreachable, TesseloApiError::Unauthorized, TesseloApiError::NotFound,
                      TesseloApiError::InternalError, TesseloApiError::Cancelled}) {
        const auto error = tesselo_api_error(kind);
        EXPECT_EQ(error.message(), tesselo_api_error_display(kind));
        EXPECT_EQ(tesselo_api_error_of(error), kind) << tesselo_api_error_debug(kind);
    }
}

TEST(HttpError, LogTextNamesTheUrlWithoutUserInformation) {
    EXPECT_EQ(loggable_url("https://user:secret@api-h.example.com:8443/a?b=c"), "https://api-h.example.com:8443/a?b=c");
    EXPECT_EQ(loggable_url("https://api-h.example.com/a@b"), "https://api-h.example.com/a@b");
    const HttpError status{.kind = HttpErrorKind::Status, .url = "https://api-h/devices", .status = 404, .cause = {}};
    EXPECT_EQ(status.to_string(), "HTTP status client error (404 Not Found) for url (https://api-h/devices)");
}

struct ReplyCase {
    const char* name;
    const char* body;
    const char* error;  // empty when the reply is read
};

const ReplyCase kDevices[] = {
    {"empty_items", R"({"items":[]})", ""},
    {"unknown_keys_skipped", R"({"total":3,"items":[],"next":{"a":[null]}})", ""},
    {"trailing_line_feed", "{\"items\":[]}\n", ""},
    {"array_form", R"([[["A1","9"]]])", ""},
    {"missing_serial", R"({"items":[{"articleNumber":"A1"}]})", "missing field `serialNumber`"},
    {"missing_items", R"({})", "missing field `items`"},
    {"null_items", R"({"items":null})", "invalid type: null"},
    {"duplicate_key", R"({"items":[],"items":[]})", "duplicate field `items`"},
    {"second_value", R"({"items":[]} {})", "parse error"},
    {"top_level_string", R"("items")", "invalid type: string"},
    {"empty_body", "", "parse error"},
    {"short_array", R"([])", "invalid length 0"},
};

class DevicesReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(DevicesReply, IsReadStrictly) {
    const auto& c = GetParam();
    auto read = parse_get_devices_response(c.body);
    ASSERT_EQ(read.has_value(), std::string{c.error}.empty()) << (read ? "" : read.error().message());
    if (!read) {
        EXPECT_THAT(read.error().message(), HasSubstr(c.error));
    }
}

INSTANTIATE_TEST_SUITE_P(Records, DevicesReply, testing::ValuesIn(kDevices),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(Records, ReadTheirFieldsInEveryForm) {
    auto devices = parse_get_devices_response(R"({"items":[{"serialNumber":"9","articleNumber":"A1"},["B","2"]]})");
    ASSERT_TRUE(devices);
    ASSERT_EQ(devices->items.size(), 2u);
    EXPECT_EQ(devices->items[0], (device::OwnedDeviceKey{"A1", "9"}));
    EXPECT_EQ(devices->items[1], (device::OwnedDeviceKey{"B", "2"}));

    EXPECT_EQ(parse_image_upload_details(R"({"kestrinoConnectionString":""})")->kestrino_connection_string, "");
    EXPECT_EQ(parse_image_upload_details(R"(["amqps://u:p@h/v"])")->kestrino_connection_string, "amqps://u:p@h/v");
    EXPECT_FALSE(parse_image_upload_details(R"({"kestrinoConnectionString":null})"));
    EXPECT_FALSE(parse_image_upload_details("{}"));

    auto model = parse_model(R"({"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","name":"m","size":1})");
    ASSERT_TRUE(model);
    EXPECT_EQ(uuid_text(model->id), "6f9619ff-8b86-d011-b42d-00c04fc964ff");
    EXPECT_EQ(model->name, "m");
    EXPECT_FALSE(parse_model(R"({"id":"../../etc/passwd","name":"m"})"));
    EXPECT_FALSE(parse_model(R"({"id":"6f9619ff-8b86-d011-b42d-00c04fc964f","name":"m"})"));
    EXPECT_EQ(parse_dataset(R"({"name":"d"})")->name, "d");
    EXPECT_FALSE(parse_dataset(R"({"name":1})"));
}

// The temporaries are destroyed at the test's end, where GCC 12 reports them.
KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wmaybe-uninitialized")
TEST(Records, LocalApiFormsAreCompactAndComplete) {
    EXPECT_EQ(dto::model_to_json(Model{}).dump(), R"({"id":"00000000-0000-0000-0000-000000000000","name":""})");
    EXPECT_EQ(dto::tesselo_credentials_to_json({"a@b.c", "pw"}).dump(), R"({"email":"a@b.c","password":"pw"})");
    EXPECT_EQ(dto::tesselo_details_to_json({"https://t"}).dump(), R"({"url":"https://t"})");
    EXPECT_EQ(dto::tesselo_service_status_to_json(TesseloServiceStatus{
                                                      .is_enabled = false,
                                                      .connection = {TesseloConnectionStatus::Disconnected, "Disabled"},
                                                      .email = "",
                                                      .delete_data_after_upload = true})
                  .dump(),
              R"({"isEnabled":false,"connection":{"status":"Disconnected","details":"Disabled"},"email":"",)"
              R"("deleteDataAfterUpload":true})");
}
KESTRINO_GCC12_BOGUS_WARNING_END

TEST(FormatByteSize, ChoosesTheUnitBeforeRounding) {
    const std::pair<double, const char*> cases[] = {
        {0, "0 B"},           {512, "512 B"},           {1000, "1 kB"},          {1536, "1.54 kB"},
        {1125, "1.12 kB"},    {999'999, "1000.00 kB"},  {2'500'000, "2.50 MB"},  {3'500'000, "3.50 MB"},
        {7e9, "7000 MB"},     {-5, "0 B"},              {-1.5, "-1.50 B"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_byte_size(bytes), text) << bytes;
    EXPECT_EQ(format_byte_size(std::nan("")), "NaN");
}

TEST(Requests, AreBuiltUnderTheBaseUrlWithAFormEncodedQuery) {
    auto built = build_request("https://api-h.example.com/base", HttpMethod::Delete, "/devices",
                               {{"articleNumber", "A 1&"}, {"serialNumber", "9/é"}});
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->url, "https://api-h.example.com/base/devices?articleNumber=A+1%26&serialNumber=9%2F%C3%A9");
    EXPECT_EQ(form_encode("7/&=~*-._\xC3\xA9"), "7%2F%26%3D%7E*-._%C3%A9");
    auto bad = build_request("not a url", HttpMethod::Get, "/devices");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(tesselo_api_error_kind(bad.error()), TesseloApiError::InternalError);
}

// An exchange's failure travels as an error whose message is the log text and whose record the
// classification reads.
TEST(HttpError, TravelsAsAnErrorWithItsRecord) {
    const HttpError refused{.kind = HttpErrorKind::Status, .url = "https://api-h/auth/login", .status = 400, .cause = {}};
    const auto error = http_error(refused).context("Failed to log in");
    EXPECT_EQ(error.causes(), std::vector<std::string>{refused.to_string()});
    ASSERT_NE(http_error_of(error), nullptr);
    EXPECT_EQ(*http_error_of(error), refused);
    EXPECT_EQ(tesselo_api_error_kind(error), TesseloApiError::Unauthorized);
    EXPECT_EQ(tesselo_api_error_kind(util::Error{"other"}), TesseloApiError::InternalError);

    const HttpError cancelled{.kind = HttpErrorKind::Cancelled, .url = "https://api-h/models", .status = 0, .cause = {}};
    EXPECT_EQ(http_error(cancelled).kind(), util::ErrorKind::stopping);
    const HttpError missing{.kind = HttpErrorKind::Status, .url = "https://api-h/devices", .status = 404, .cause = {}};
    EXPECT_EQ(http_error(missing).kind(), util::ErrorKind::not_found);
}

// A model file that cannot be written is logged, and the failure is also returned to the caller.
TEST(ModelFile, AFailedSaveIsReturnedAsWellAsLogged) {
    test::TempDir dir;
    std::ostringstream text;
    auto log = test::capturing_logger(text, "tesselo", "%l %v");
    auto saved = save_model_file(dir / "m.u3m", std::make_shared<const std::string>("x"), *log);
    EXPECT_TRUE(saved.has_value());
    const auto path = dir / "missing" / "m.u3m";
    auto failed = save_model_file(path, std::make_shared<const std::string>("x"), *log);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "Failed to create model file '" + path.string() + "'");
    EXPECT_THAT(text.str(), HasSubstr("error " + failed.error().chain() + "\n"));
}

}  // namespace
}  // namespace kestrino::service::tesselo::api
