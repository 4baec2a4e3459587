#include "service/tesselo/tesselo_service.hpp"

#include "core/app_paths.hpp"
#include "core/cli_args.hpp"
#include "service/config/config_service.hpp"
#include "service/device/device_registry.hpp"
#include "service/db/database.hpp"
#include "service/tesselo/api/endpoints.hpp"
#include "service/tesselo/api/send.hpp"
#include "service/tesselo/tesselo_tasks.hpp"
#include "service/tesselo/cloud_standin.hpp"
#include "support/app_paths_under.hpp"
#include "support/capturing_logger.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "util/runtime.hpp"
#include "util/task.hpp"
#include "util/uuid_text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

namespace kestrino::service::tesselo {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using Json = nlohmann::json;

constexpr const char* kEmail = "user@example.com";
constexpr const char* kPassword = "secret-pass";
constexpr const char* kUnauthorizedText = "Tesselo credentials are missing or invalid";

test::CloudStandin& standin() {
    static test::CloudStandin instance;  // once per test program
    return instance;
}

bool eventually(const std::function<bool()>& done) { return test::eventually(done, 15s); }

class TesseloServiceTest : public testing::Test {
protected:
    void SetUp() override { standin().reset(); }

    struct Options {
        bool enabled = true;
        std::string website = standin().website();
        bool trust_standin = true;
    };

    std::shared_ptr<TesseloService> make(Options options) {
        core::CliArgs args;
        args.tesselo_url = options.website;
        if (options.trust_standin) args.tesselo_cert_path = standin().ca_file();
        auto paths = test::app_paths_under(dir_.path());
        if (!core::app_paths_create_dirs(paths)) throw std::runtime_error{"cannot create the application folders"};
        config_ = config::config_service_new(args, std::move(paths), log_);
        if (options.enabled) config_->config_enable_tesselo();
        registry_ = std::make_shared<device::DeviceRegistry>(config_);
        spdlog::logger db_log{"db"};  // its migration line is not the cloud service's
        return tesselo_service_new(config_, db::db_new(config_, db_log).value(), registry_, runtime_.blocking(), log_)
            .value();
    }
    std::shared_ptr<TesseloService> make() { return make(Options{}); }

    template <class T>
    T run(asio::awaitable<T> task) {
        return runtime_.block_on(std::move(task));
    }

    void login(TesseloService& service) {
        auto done = run(api::tesselo_api_login(service, {kEmail, kPassword}));
        ASSERT_TRUE(done) << done.error().message();
    }

    std::string log_text() {
        log_->flush();
        return log_text_.str();
    }

    test::TempDir dir_;
    util::Runtime runtime_{2, 32};
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::logger> log_ = test::capturing_logger(log_text_, "tesselo", "%l %v");
    std::shared_ptr<config::ConfigService> config_;
    std::shared_ptr<device::DeviceRegistry> registry_;
};

TEST_F(TesseloServiceTest, LoginIsKeptInTheCookieFileAcrossARestart) {
    auto service = make();
    EXPECT_EQ(tesselo_service_status(*service).connection.details, kUnauthorizedText);  // enabled, not logged in
    login(*service);

    const auto sent = standin().requests_to("/auth/login");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["query"], "isKestrino=true");
    EXPECT_EQ(sent[0]["headers"]["content-type"], "application/json");
    EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>()), (Json{{"email", kEmail}, {"password", kPassword}}));
    EXPECT_EQ(service->state(), ConnectionState::failed(TesseloApiError::Unauthorized));  // the login sets no state

    ASSERT_TRUE(run(api::tesselo_service_get_registered_devices(*service)));
    EXPECT_EQ(tesselo_service_status(*service).connection,
              (TesseloConnection{TesseloConnectionStatus::Connected, ""}));
    api::tesselo_api_save_cookies(service->api());

    // A restart reads the file and needs no new login.
    auto restarted = make();
    EXPECT_TRUE(tesselo_api_has_session(*restarted)) << log_text();
    standin().set_state({{"devices", Json::array({{{"articleNumber", "A1"}, {"serialNumber", "9"}}})}});
    auto devices = run(api::tesselo_service_get_registered_devices(*restarted));
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->items, (std::vector<device::OwnedDeviceKey>{{"A1", "9"}}));
    EXPECT_EQ(standin().requests_to("/auth/login").size(), 1u);
    EXPECT_EQ(standin().requests_to("/auth/refresh").size(), 0u);

    const auto log = log_text();
    EXPECT_THAT(log, Not(HasSubstr(kPassword)));
    EXPECT_THAT(log, Not(HasSubstr("session=")));
}

TEST_F(TesseloServiceTest, StartupTaskFetchesTheUploadConnectionWithTheKeptLogin) {
    auto service = make();
    login(*service);
    standin().set_state({{"upload", "amqps://uploader:hidden-pass@broker.example.com/vhost"}});
    run(tesselo_startup_task(service));
    EXPECT_EQ(standin().requests_to("/accounts/image-upload-details").size(), 1u);
    EXPECT_TRUE(tesselo_service_is_connected(*service));
    EXPECT_THAT(log_text(), Not(HasSubstr("hidden-pass")));
    EXPECT_TRUE(run(api::tesselo_service_refresh_upload_connection(*service)));
}

TEST_F(TesseloServiceTest, DevicesAreRegisteredAndDeregisteredInTheirWireForms) {
    auto service = make();
    login(*service);
    EXPECT_TRUE(run(api::tesselo_service_register_device(*service, {"A1", "9"})));
    EXPECT_TRUE(run(api::tesselo_service_register_devices(*service, {{"B 2", "7"}, {"C", "8"}})));
    run(api::tesselo_service_deregister_device(*service, {"B 2", "7"}));
    run(api::tesselo_service_deregister_device(*service, {"B 2", "7"}));  // gone: NotFound counts as done

    const auto posted = standin().requests_to("/devices");
    ASSERT_EQ(posted.size(), 3u);
    EXPECT_EQ(posted[0]["body"], R"({"articleNumber":"A1","serialNumber":"9"})");
    EXPECT_EQ(posted[1]["method"], "DELETE");
    EXPECT_EQ(posted[1]["query"], "articleNumber=B+2&serialNumber=7");
    EXPECT_EQ(standin().requests_to("/devices/bulk")[0]["body"],
              R"([{"articleNumber":"B 2","serialNumber":"7"},{"articleNumber":"C","serialNumber":"8"}])");
    auto devices = run(api::tesselo_service_get_registered_devices(*service));
    ASSERT_TRUE(devices);
    EXPECT_EQ(devices->items, (std::vector<device::OwnedDeviceKey>{{"A1", "9"}, {"C", "8"}}));
}

TEST_F(TesseloServiceTest, ExpiredSessionIsRenewedOnceAndTheRequestSentAgain) {
    auto service = make();
    login(*service);
    standin().expire_sessions();
    ASSERT_FALSE(service->api().cookies_changed());

    ASSERT_TRUE(run(api::tesselo_service_get_registered_devices(*service)));
    EXPECT_EQ(standin().requests_to("/devices").size(), 2u);
    const auto refresh = standin().requests_to("/auth/refresh");
    ASSERT_EQ(refresh.size(), 1u);
    EXPECT_EQ(refresh[0]["headers"]["content-length"], "0");
    EXPECT_FALSE(refresh[0]["headers"].contains("content-type"));  // an empty body has no type
    EXPECT_TRUE(service->api().cookies_changed());
    EXPECT_TRUE(tesselo_service_is_connected(*service));
    EXPECT_THAT(log_text(), Not(HasSubstr("Tesselo API")));  // the first 401 is not reported
}

struct FailureCase {
    const char* name;
    Json fault;  // on GET /devices
    std::size_t faults;
    TesseloApiError kind;
    bool state_kept;  // an enabled, connected service stays connected
};

const FailureCase kFailures[] = {
    {"forbidden", {{"status", 403}}, 1, TesseloApiError::NotFound, true},
    {"not_found", {{"status", 404}}, 1, TesseloApiError::NotFound, true},
    {"request_timeout", {{"status", 408}}, 1, TesseloApiError::Unreachable, false},
    {"server_error", {{"status", 500}}, 1, TesseloApiError::InternalError, true},
    {"bad_request", {{"status", 400}}, 1, TesseloApiError::InternalError, true},
    {"unauthorized_after_renewal", {{"status", 401}}, 2, TesseloApiError::Unauthorized, false},
    {"bad_json", {{"status", 200}, {"body", "{\"items\":"}}, 1, TesseloApiError::InternalError, true},
    // Twice: a connection kept alive that closes without an answer is tried once more afresh.
    {"connection_closed", {{"close", true}}, 2, TesseloApiError::Unreachable, false},
    {"body_cut_short", {{"truncate", true}}, 1, TesseloApiError::InternalError, true},
};

class TesseloFailures : public TesseloServiceTest, public testing::WithParamInterface<FailureCase> {};

TEST_P(TesseloFailures, EndInTheirKindAndOneLogLine) {
    const auto& c = GetParam();
    auto service = make();
    login(*service);
    ASSERT_TRUE(run(api::tesselo_service_get_registered_devices(*service)));
    for (std::size_t i = 0; i < c.faults; ++i) {
        auto fault = c.fault;
        fault["method"] = "GET";
        fault["path"] = "/devices";
        standin().add_faults(Json::array({fault}));
    }
    auto devices = run(api::tesselo_service_get_registered_devices(*service));
    ASSERT_FALSE(devices);
    EXPECT_EQ(api::tesselo_api_error_of(devices.error()), c.kind);
    EXPECT_EQ(service->state(), c.state_kept ? ConnectionState::connected() : ConnectionState::failed(c.kind));
    const auto log = log_text();
    const auto first = log.find("error Tesselo API: ");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("error Tesselo API: ", first + 1), std::string::npos) << log;
    EXPECT_LE(standin().requests_to("/auth/refresh").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Requests, TesseloFailures, testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string{info.param.name}; });

struct HostileReplyText {
    const char* name;
    std::string in_json;  // a key of the reply, JSON-escaped
    std::string shown;    // in the log line
};

void PrintTo(const HostileReplyText& c, std::ostream* os) { *os << c.name; }

const HostileReplyText kHostileReplyTexts[] = {
    {"newline_and_fake_error", R"(x\n|2025-03-04 09:15:02| ERROR forged)", R"(x\n|2025-03-04 09:15:02| ERROR forged)"},
    {"carriage_return", R"(ok\rERROR)", R"(ok\rERROR)"},
    {"escape_sequence", R"(\u001b[2Kred)", R"(\u{1b}[2Kred)"},
    {"right_to_left_override", R"(cam\u202egnp)", R"(cam\u{202e}gnp)"},
    {"nul", R"(cut\u0000here)", R"(cut\0here)"},
    {"next_line", R"(a\u0085b)", R"(a\u{85}b)"},
};

class TesseloHostileReply : public TesseloServiceTest, public testing::WithParamInterface<HostileReplyText> {};

// The cloud's own text in a failure (here a key it sent twice) reaches the log escaped, on the
// failure's one line.
TEST_P(TesseloHostileReply, IsLoggedEscapedOnOneLine) {
    auto service = make();
    login(*service);
    const auto& key = GetParam().in_json;
    standin().add_faults(Json::array({{{"method", "GET"}, {"path", "/devices"}, {"status", 200},
                                       {"body", R"({"items": [], ")" + key + R"(": 1, ")" + key + R"(": 2})"}}}));
    ASSERT_FALSE(run(api::tesselo_service_get_registered_devices(*service)));

    std::vector<std::string> reported;
    std::istringstream lines{log_text()};
    for (std::string line; std::getline(lines, line);)
        if (line.find("Tesselo API") != std::string::npos) reported.push_back(line);
    EXPECT_EQ(reported, std::vector<std::string>{"error Tesselo API: error decoding response body: duplicate field `" +
                                                 GetParam().shown + "`"});
    EXPECT_EQ(log_text().find('\r'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Requests, TesseloHostileReply, testing::ValuesIn(kHostileReplyTexts),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(TesseloServiceTest, RefusedLoginIsUnauthorizedWithoutRenewal) {
    auto service = make();
    for (int status : {400, 401}) {
        standin().add_faults(Json::array({{{"method", "POST"}, {"path", "/auth/login"}, {"status", status}}}));
        auto done = run(api::tesselo_api_login(*service, {kEmail, kPassword}));
        ASSERT_FALSE(done);
        EXPECT_EQ(api::tesselo_api_error_of(done.error()), TesseloApiError::Unauthorized) << status;
    }
    EXPECT_TRUE(standin().requests_to("/auth/refresh").empty());
    EXPECT_THAT(log_text(), HasSubstr("error Tesselo API: HTTP status client error (400 Bad Request) for url "
                                      "(https://api-kestrino.localhost:" + std::to_string(standin().port()) +
                                      "/auth/login?isKestrino=true)\n"));
    EXPECT_THAT(log_text(), Not(HasSubstr(kPassword)));
}

TEST_F(TesseloServiceTest, SlowOrUntrustedServerIsUnreachable) {
    auto service = make();
    login(*service);
    standin().add_faults(Json::array({{{"method", "GET"}, {"path", "/devices"}, {"delay_ms", 4000}}}));
    auto devices = run(api::tesselo_service_get_registered_devices(*service));
    ASSERT_FALSE(devices);
    EXPECT_EQ(api::tesselo_api_error_of(devices.error()), TesseloApiError::Unreachable);
    EXPECT_EQ(tesselo_service_status(*service).connection.details, "Tesselo is unreachable");
    EXPECT_THAT(log_text(), HasSubstr("error Tesselo API: error sending request for url (https://api-kestrino.localhost:" +
                                      std::to_string(standin().port()) + "/devices?limit=250)\n"));

    auto untrusting = make({.enabled = true, .website = standin().website(), .trust_standin = false});
    auto done = run(api::tesselo_api_login(*untrusting, {kEmail, kPassword}));
    ASSERT_FALSE(done);
    EXPECT_EQ(api::tesselo_api_error_of(done.error()), TesseloApiError::Unreachable);
}

TEST_F(TesseloServiceTest, WebsitePathPrefixesEveryRequest) {
    standin().set_state({{"prefix", "/base"}});
    auto service = make({.enabled = true, .website = standin().website("/base/"), .trust_standin = true});
    EXPECT_EQ(service->api().api_url(), "https://api-kestrino.localhost:" + std::to_string(standin().port()) + "/base");
    login(*service);
    standin().expire_sessions();  // the refresh goes under the base too
    ASSERT_TRUE(run(api::tesselo_service_get_registered_devices(*service)));
    std::vector<std::string> paths;
    for (const auto& r : standin().requests()) paths.push_back(r["path"]);
    EXPECT_EQ(paths, (std::vector<std::string>{"/base/auth/login", "/base/devices", "/base/auth/refresh", "/base/devices"}));
}

TEST_F(TesseloServiceTest, RedirectsStayOnTheSameHost) {
    auto service = make();
    login(*service);
    const auto same_host = "https://api-kestrino.localhost:" + std::to_string(standin().port()) + "/devices?limit=250&again=1";
    standin().add_faults(Json::array({{{"method", "GET"}, {"path", "/devices"}, {"status", 302},
                                       {"headers", Json::array({Json::array({"Location", same_host})})}}}));
    ASSERT_TRUE(run(api::tesselo_service_get_registered_devices(*service)));
    const auto followed = standin().requests_to("/devices");
    ASSERT_EQ(followed.size(), 2u);
    EXPECT_EQ(followed[1]["query"], "limit=250&again=1");
    EXPECT_THAT(followed[1]["headers"]["cookie"].get<std::string>(), HasSubstr("session="));

    for (const auto& target : {standin().website("/devices"), "http://api-kestrino.localhost:" +
                                                                  std::to_string(standin().port()) + "/devices"}) {
        standin().add_faults(Json::array({{{"method", "GET"}, {"path", "/devices"}, {"status", 302},
                                           {"headers", Json::array({Json::array({"Location", target})})}}}));
        auto devices = run(api::tesselo_service_get_registered_devices(*service));
        ASSERT_FALSE(devices) << target;
        EXPECT_EQ(api::tesselo_api_error_of(devices.error()), TesseloApiError::InternalError);
    }
    EXPECT_EQ(standin().requests_to("/devices").size(), 4u);  // neither refused target was asked
}

TEST_F(TesseloServiceTest, ServiceLoopPollsDevicesAndStopsAfterARefusedRenewal) {
    auto service = make();
    login(*service);
    ASSERT_TRUE(run(api::tesselo_service_get_registered_devices(*service)));
    standin().set_state({{"devices", Json::array({{{"articleNumber", "A1"}, {"serialNumber", "9"}}})}});
    service->api().mark_cookies_changed();

    util::CancellationToken stop;
    auto task = util::spawn(runtime_.executor(), service->run(stop));
    ASSERT_TRUE(eventually([&] { return !registry_->registered_keys().empty(); }));
    EXPECT_EQ(registry_->registered_keys(), (std::vector<device::OwnedDeviceKey>{{"A1", "9"}}));
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(config_->paths.cookies_file); }));

    standin().expire_sessions();
    standin().add_faults(Json::array({{{"method", "POST"}, {"path", "/auth/refresh"}, {"status", 401}}}));
    ASSERT_TRUE(eventually([&] { return tesselo_service_status(*service).connection.details == kUnauthorizedText; }));
    const auto polls = standin().requests_to("/devices").size();
    // One whole cycle later nothing more was asked.
    std::this_thread::sleep_for(kTesseloCycle + 500ms);
    EXPECT_EQ(standin().requests_to("/devices").size(), polls);

    stop.cancel();
    run(task.join());
    EXPECT_THAT(log_text(), HasSubstr("info Tesselo service started\n"));
    EXPECT_THAT(log_text(), HasSubstr("info Tesselo service stopped\n"));
}

TEST_F(TesseloServiceTest, SwitchingOffWhileConnectedLogsOutAndForgetsRegistrations) {
    auto service = make();
    login(*service);
    ASSERT_TRUE(run(api::tesselo_service_get_registered_devices(*service)));
    registry_->set_registered({{"A1", "9"}});

    run(tesselo_service_set_enabled(service, false));
    EXPECT_TRUE(tesselo_service_is_disabled(*service));
    const auto status = tesselo_service_status(*service);
    EXPECT_FALSE(status.is_enabled);
    EXPECT_EQ(status.email, "");
    EXPECT_EQ(status.connection, (TesseloConnection{TesseloConnectionStatus::Disconnected, "Disabled"}));
    EXPECT_TRUE(registry_->registered_keys().empty());
    ASSERT_TRUE(eventually([&] { return !tesselo_api_has_session(*service); }));
    EXPECT_EQ(standin().requests_to("/auth/logout").size(), 1u);
    EXPECT_TRUE(service->api().cookies_changed());

    run(tesselo_service_set_enabled(service, true));
    EXPECT_EQ(tesselo_service_status(*service).connection.details, kUnauthorizedText);
    EXPECT_TRUE(config_->config_tesselo_enabled());
}

TEST_F(TesseloServiceTest, SwitchingOffWhileNotConnectedSendsNoLogout) {
    auto service = make();
    login(*service);
    run(tesselo_service_set_enabled(service, false));
    EXPECT_TRUE(tesselo_api_has_session(*service));
    EXPECT_TRUE(standin().requests_to("/auth/logout").empty());
}

TEST_F(TesseloServiceTest, DisabledServiceRecordsDisabledWhateverTheAnswer) {
    auto service = make({.enabled = false, .website = standin().website(), .trust_standin = true});
    login(*service);
    ASSERT_TRUE(run(api::tesselo_service_get_registered_devices(*service)));
    EXPECT_TRUE(tesselo_service_is_disabled(*service));
    standin().add_faults(Json::array({{{"method", "GET"}, {"path", "/devices"}, {"status", 500}}}));
    EXPECT_FALSE(run(api::tesselo_service_get_registered_devices(*service)));
    EXPECT_TRUE(tesselo_service_is_disabled(*service));
    EXPECT_FALSE(run(api::tesselo_service_register_device(*service, {"A1", "9"})));
    EXPECT_TRUE(standin().requests_to("/devices").size() == 2u);  // the registration sent nothing
}

const std::string kDataset = "6f9619ff-8b86-d011-b42d-00c04fc964ff";
const std::string kModel = "0a1b2c3d-0000-4000-8000-000000000001";

std::string sha256_hex(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string out;
    for (unsigned char b : digest) out += fmt::format("{:02x}", b);
    return out;
}

class TesseloModels : public TesseloServiceTest {
protected:
    void SetUp() override {
        TesseloServiceTest::SetUp();
        model_bytes_.resize(300'000);
        for (std::size_t i = 0; i < model_bytes_.size(); ++i) model_bytes_[i] = static_cast<char>((i * 7919) % 251);
        standin().set_state({{"datasets", {{kDataset, "parts"}}},
                             {"models", {{"latest", {{kDataset, {{"id", kModel}, {"name", "newest"}}}}},
                                         {"primary", {{kDataset, {{"id", kModel}, {"name", "primary"}}}}}}},
                             {"model_data", {{kModel, base64(model_bytes_)}}}});
        service_ = make();
        login(*service_);
    }

    static std::string base64(const std::string& data) {
        std::string out(4 * ((data.size() + 2) / 3), '\0');
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
        return out;
    }

    const std::string data_path_ = "/models/" + kModel + "/data";
    std::string model_bytes_;
    std::shared_ptr<TesseloService> service_;
};

TEST_F(TesseloModels, VariantsAskTheirOwnPathWithTheDatasetId) {
    const auto dataset = *util::parse_uuid(kDataset);
    auto latest = run(api::tesselo_api_get_model(*service_, dataset, api::ModelVariant::LATEST));
    auto primary = run(api::tesselo_api_get_model(*service_, dataset, api::ModelVariant::PRIMARY));
    ASSERT_TRUE(latest && primary);
    EXPECT_EQ(latest->name, "newest");
    EXPECT_EQ(primary->name, "primary");
    EXPECT_EQ(standin().requests_to("/models/latest")[0]["query"], "datasetId=" + kDataset);
    EXPECT_EQ(standin().requests_to("/models/primary")[0]["query"], "datasetId=" + kDataset);
    EXPECT_EQ(run(api::tesselo_api_get_dataset(*service_, dataset))->name, "parts");
    auto missing = run(api::tesselo_api_get_dataset(*service_, *util::parse_uuid(kModel)));
    ASSERT_FALSE(missing);
    EXPECT_EQ(api::tesselo_api_error_of(missing.error()), TesseloApiError::NotFound);
}

TEST_F(TesseloModels, DataArrivesWholeAndIsSavedUnderTheModelId) {
    auto bytes = run(api::tesselo_model_data_request(*service_, *util::parse_uuid(kModel)));
    ASSERT_TRUE(bytes);
    EXPECT_EQ(sha256_hex(**bytes), sha256_hex(model_bytes_));

    auto model = run(api::tesselo_service_download_model(*service_, *util::parse_uuid(kDataset), api::ModelVariant::LATEST));
    ASSERT_TRUE(model);
    const auto file = core::model_file_path(config_->paths, *util::parse_uuid(kModel));
    ASSERT_TRUE(eventually([&] { return log_text().find("Model saved") != std::string::npos; }));
    EXPECT_EQ(sha256_hex(test::read_file(file)), sha256_hex(model_bytes_));
    EXPECT_THAT(log_text(), HasSubstr("info Model saved to file (300 kB) '" + file.string() + "'\n"));
}

// Holds the line that a model file save logs at its end until released, without holding up the
// other lines: the save is still running while it waits here.
class SaveHoldingSink final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& msg) override {
        std::string line{msg.payload.data(), msg.payload.size()};
        std::unique_lock lock{mutex_};
        if (line.starts_with("Model saved")) {
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
        }
        lines_.push_back(std::move(line));
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    bool held() {
        std::lock_guard lock{mutex_};
        return held_;
    }
    void release() {
        std::lock_guard lock{mutex_};
        released_ = true;
        changed_.notify_all();
    }
    std::vector<std::string> lines() {
        std::lock_guard lock{mutex_};
        return lines_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::vector<std::string> lines_;
};

// The models route answers once the file has its name, never before: the request waits for the
// save. The save belongs to the service, whose task ends after it (a save left to itself
// outlived the io context it reported to at shut-down).
TEST_F(TesseloModels, ModelRequestAnswersOnceTheFileIsSavedAndTheServiceWaitsForIt) {
    auto sink = std::make_shared<SaveHoldingSink>();
    spdlog::logger db_log{"db"};
    auto service = tesselo_service_new(config_, db::db_new(config_, db_log).value(), registry_, runtime_.blocking(),
                                       std::make_shared<spdlog::logger>("tesselo", sink))
                       .value();
    login(*service);
    util::CancellationToken stop;
    auto task = util::spawn(runtime_.executor(), service->run(stop));
    const auto file = core::model_file_path(config_->paths, *util::parse_uuid(kModel));
    auto request = util::spawn(runtime_.executor(), api::tesselo_service_download_model(
                                                        *service, *util::parse_uuid(kDataset), api::ModelVariant::LATEST));
    // The save has renamed its file and is about to log it.
    ASSERT_TRUE(eventually([&] { return sink->held(); }));
    EXPECT_EQ(sha256_hex(test::read_file(file)), sha256_hex(model_bytes_));
    stop.cancel();
    // Neither has anything else to wait for: each would end at once without the save.
    EXPECT_FALSE(test::eventually([&] { return task.is_finished() || request.is_finished(); }, 300ms));
    sink->release();
    auto model = run(request.join());
    ASSERT_TRUE(model);
    EXPECT_EQ(model->name, "newest");
    run(task.join());
    const auto lines = sink->lines();
    const auto saved = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Model saved"); });
    EXPECT_LT(saved, std::find(lines.begin(), lines.end(), "Tesselo service stopped"));
    EXPECT_EQ(lines.back(), "Tesselo service stopped");
}

TEST_F(TesseloModels, CancellationEndsTheDownloadAtOnceWithoutALogLine) {
    standin().add_faults(Json::array({{{"method", "GET"}, {"path", data_path_}, {"body_delay_ms", 60'000}}}));
    util::CancellationToken cancel;
    auto task = util::spawn(runtime_.executor(), api::tesselo_model_data_request(*service_, *util::parse_uuid(kModel), cancel));
    ASSERT_TRUE(eventually([&] { return !standin().requests_to(data_path_).empty(); }));
    cancel.cancel();
    // Without the cancellation the answer would take a minute, beyond the request's own limit.
    auto result = run(task.join());
    ASSERT_FALSE(result);
    EXPECT_EQ(api::tesselo_api_error_of(result.error()), TesseloApiError::Cancelled);
    EXPECT_THAT(log_text(), Not(HasSubstr("Tesselo API")));
    EXPECT_TRUE(tesselo_service_is_connected(*service_) || service_->state() == ConnectionState::failed(TesseloApiError::Unauthorized));
}

TEST_F(TesseloModels, FailedDataIsItsKindAndABrokenBodyIsNotLogged) {
    standin().add_faults(Json::array({{{"method", "GET"}, {"path", data_path_}, {"status", 500}},
                                      {{"method", "GET"}, {"path", data_path_}, {"truncate", true}}}));
    auto failed = run(api::tesselo_model_data_request(*service_, *util::parse_uuid(kModel)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(api::tesselo_api_error_of(failed.error()), TesseloApiError::InternalError);
    const auto lines_before = log_text();
    auto broken = run(api::tesselo_model_data_request(*service_, *util::parse_uuid(kModel)));
    ASSERT_FALSE(broken);
    EXPECT_EQ(api::tesselo_api_error_of(broken.error()), TesseloApiError::InternalError);
    EXPECT_EQ(log_text(), lines_before);
}

TEST_F(TesseloModels, DataLongerThanItsLimitIsRefusedAsABrokenBody) {
    const auto model = *util::parse_uuid(kModel);
    auto fits = run(api::tesselo_model_data_request(*service_, model, std::nullopt, model_bytes_.size()));
    ASSERT_TRUE(fits);
    EXPECT_EQ((*fits)->size(), model_bytes_.size());
    auto longer = run(api::tesselo_model_data_request(*service_, model, std::nullopt, model_bytes_.size() - 1));
    ASSERT_FALSE(longer);
    EXPECT_EQ(api::tesselo_api_error_of(longer.error()), TesseloApiError::InternalError);
}

// One request of a burst: a model file, a model record or the device list, each checked.
asio::awaitable<bool> one_of_a_burst(TesseloService& service, int i, boost::uuids::uuid model, std::string sha) {
    switch (i % 3) {
    case 0: {
        auto bytes = co_await api::tesselo_model_data_request(service, model);
        co_return bytes && sha256_hex(**bytes) == sha;
    }
    case 1: {
        auto record = co_await api::tesselo_api_get_model(service, *util::parse_uuid(kDataset), api::ModelVariant::LATEST);
        co_return record && record->name == "newest";
    }
    default: co_return static_cast<bool>(co_await api::tesselo_service_get_registered_devices(service));
    }
}

// Each new TLS connection costs the stand-in a serial handshake, and many times more under
// ThreadSanitizer or on a loaded machine: a burst of as many requests as the client keeps idle
// connections keeps the first round's handshakes within the client's 3 s limit, and from then on
// every round reuses the connections that the previous one left, on other threads.
#if defined(__SANITIZE_THREAD__)
constexpr int kBurst = 8;
#else
constexpr int kBurst = 16;
#endif
constexpr int kRounds = 30;

// Devices asking for models at once: every request runs on a pool thread of its own, and the
// connections that one request leaves open are taken up by later ones on other threads.
TEST_F(TesseloModels, BurstOfRequestsOnManyThreadsAllSucceed) {
    const auto small = *util::parse_uuid("0a1b2c3d-0000-4000-8000-000000000002");
    const std::string small_bytes = model_bytes_.substr(0, 4096);
    standin().set_state({{"model_data", {{api::uuid_text(small), base64(small_bytes)}}}});
    for (int round = 0; round < kRounds; ++round) {
        std::vector<util::JoinHandle<bool>> burst;
        for (int i = 0; i < kBurst; ++i)
            burst.push_back(util::spawn(runtime_.executor(), one_of_a_burst(*service_, i, small, sha256_hex(small_bytes))));
        for (auto& request : burst) EXPECT_TRUE(run(request.join())) << "round " << round;
    }
    EXPECT_THAT(log_text(), Not(HasSubstr("Tesselo API")));
}

TEST(ModelFile, SaveLogsTheSizeAndAFailureLeavesNoPartialFile) {
    test::TempDir dir;
    std::ostringstream text;
    auto log = test::capturing_logger(text, "tesselo", "%l %v");
    const auto path = dir / "m.u3m";
    api::save_model_file(path, std::make_shared<const std::string>(3'500'000, 'x'), *log);
    EXPECT_EQ(std::filesystem::file_size(path), 3'500'000u);
    api::save_model_file(dir / "empty.u3m", std::make_shared<const std::string>(), *log);
    EXPECT_TRUE(std::filesystem::exists(dir / "empty.u3m"));
    api::save_model_file(dir / "missing" / "m.u3m", std::make_shared<const std::string>("x"), *log);
    EXPECT_EQ(text.str(), "info Model saved to file (3.50 MB) '" + path.string() + "'\n" +
                              "info Model saved to file (0 B) '" + (dir / "empty.u3m").string() + "'\n" +
                              "error Failed to create model file '" + (dir / "missing" / "m.u3m").string() +
                              "': " + text.str().substr(text.str().rfind("': ") + 3));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator{dir.path()}, std::filesystem::directory_iterator{}), 2);
}

}  // namespace
}  // namespace kestrino::service::tesselo
