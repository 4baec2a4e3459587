/*
 * Checks the constants of the SDK headers against exact values and the two places where the
 * environment has a say: settings with a fallback, and IPC endpoints placed under the temporary
 * directory. The endpoint tests point TMPDIR at a folder of their own, call make_endpoint, and
 * compare the path and URI or the filesystem error it raises. The last test looks at endpoints
 * that were already built when the program loaded.
 */
#include "environment_setting.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <devscout/sdk_constants.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(SdkConstants, NetworkAddressesAreExact) {
    EXPECT_EQ(sdk::network::ANY_ADDRESS, "0.0.0.0");
    EXPECT_EQ(sdk::network::LOOPBACK_ADDRESS, "127.0.0.1");
    EXPECT_EQ(sdk::network::BROADCAST_ADDRESS, "255.255.255.255");
    EXPECT_EQ(sdk::network::BROADCAST_ADDRESS.size(), 15U);
}

TEST(SdkConstants, WhitespaceIsTheSixTrimCharactersInOrder) {
    EXPECT_EQ(sdk::text::WHITESPACE, std::string_view(" \n\r\t\f\v"));
    EXPECT_EQ(sdk::text::WHITESPACE_CHARACTERS, sdk::text::WHITESPACE);
    // Goes through the control characters below the space. Only 9 to 13, tab to carriage return,
    // may be listed, and the space itself is covered by the exact comparison above.
    for (int c = 0; c < 0x20; ++c) {
        const bool listed =
            sdk::text::WHITESPACE.find(static_cast<char>(c)) != std::string_view::npos;
        EXPECT_EQ(listed, c >= '\t' && c <= '\r') << "character " << c;
    }
}

TEST(SdkConstants, SectionKeysOfTheWireFormat) {
    EXPECT_EQ(sdk::keys::DEVICE_DETAILS, "deviceDetails");
    EXPECT_EQ(sdk::keys::CONFIGURATION, "configuration");
    EXPECT_EQ(sdk::keys::CREDENTIALS, "credentials");
    EXPECT_EQ(sdk::keys::LOCALIZE, "localize");
}

TEST(SdkConstants, FeatureIdentifiersAreUpperCaseExceptToF) {
    EXPECT_EQ(sdk::features::ToF, "ToF");
    for (auto id : {sdk::features::DEVICE_STATUS, sdk::features::TOF_SETTINGS,
                    sdk::features::LIMIT_LOCAL_STORE_SETTINGS, sdk::features::AI_GATEWAY_STATUS}) {
        EXPECT_TRUE(std::none_of(id.begin(), id.end(), [](char c) { return std::islower(c); }))
            << id;
    }
}

TEST(SdkConstants, SecretsDefaultToTheDevicesValues) {
    EXPECT_EQ(sdk::crypto::CREDENTIAL_KEY, "Hp3Lx8Rb2!q6N%9K");
    EXPECT_EQ(sdk::ftp::DEFAULT_PASSWORD, "marbledon");
    EXPECT_EQ(sdk::logging::ENABLE_LOG_VARIABLE, "KORVEL_ENABLE_LOG");
}

TEST(SdkConstants, SettingComesFromTheEnvironmentUnlessUnsetOrEmpty) {
    constexpr const char* kVariable = "DEVSCOUT_TEST_SETTING";
    kestrino::test::ScopedEnv env;
    env.unset(kVariable);
    EXPECT_EQ(ds::detail::setting_from_environment(kVariable, "fallback"), "fallback");
    // A variable that is set but empty counts as not set, so the fallback is used in both cases.
    env.set(kVariable, "");
    EXPECT_EQ(ds::detail::setting_from_environment(kVariable, "fallback"), "fallback");
    env.set(kVariable, "0123456789abcdef");
    EXPECT_EQ(ds::detail::setting_from_environment(kVariable, "fallback"), "0123456789abcdef");
}

// A folder of the test's own, and TMPDIR put back as it was afterwards.
class TemporaryDirectory : public testing::Test {
protected:
    void point_tmpdir_at(const std::string& path) { env_.set("TMPDIR", path); }

    kestrino::test::TempDir dir_;
    // Initialised from dir_, so it has to be declared after it.
    const fs::path& root_ = dir_.path();

private:
    // Declared last and so destroyed first: TMPDIR is put back before dir_ goes away.
    kestrino::test::ScopedEnv env_;
};

TEST_F(TemporaryDirectory, EndpointJoinsWithOneSeparatorEach) {
    for (const auto& tmp : {root_.string(), root_.string() + "/"}) {
        point_tmpdir_at(tmp);
        const auto endpoint = sdk::ipc::make_endpoint("config_service", "0");
        EXPECT_EQ(endpoint.path, root_.string() + "/config_service") << tmp;
        EXPECT_EQ(endpoint.uri, "ipc://" + root_.string() + "/config_service/0") << tmp;
    }
    EXPECT_FALSE(fs::exists(root_ / "config_service")) << "the folder is not created";
}

// The filesystem error of the temporary-directory query, or a failure when there was none.
fs::filesystem_error endpoint_error() {
    try {
        (void)sdk::ipc::make_endpoint("config_service", "0");
    } catch (const fs::filesystem_error& e) {
        return e;
    }
    // ADD_FAILURE is used because the fatal assertions cannot appear in a function that returns a
    // value. The placeholder returned next has an empty error code, so the caller's own checks
    // fail as well.
    ADD_FAILURE() << "expected a filesystem error";
    return fs::filesystem_error{"none", std::error_code{}};
}

TEST_F(TemporaryDirectory, TemporaryDirectoryThatIsAFileFailsWithNotADirectory) {
    const auto file = root_ / "plain-file";
    // The stream is a temporary, closed at the end of the statement, so the file is on disk before
    // TMPDIR points to it.
    std::ofstream{file} << "x";
    point_tmpdir_at(file.string());
    const auto error = endpoint_error();
    // Compares with the portable condition, not with a platform's own error number.
    EXPECT_EQ(error.code(), std::errc::not_a_directory);
    EXPECT_NE(std::string{error.what()}.find("temp_directory_path"), std::string::npos);
}

TEST_F(TemporaryDirectory, MissingTemporaryDirectoryFailsNamingTheQuery) {
    point_tmpdir_at((root_ / "missing").string());
    EXPECT_NE(std::string{endpoint_error().what()}.find("temp_directory_path"), std::string::npos);
}

TEST(SdkConstants, EndpointsBuiltAtLoadUseTheTemporaryDirectory) {
    // ctest does not set TMPDIR to anything unusable, so the endpoints were built normally.
    EXPECT_EQ(sdk::ipc::AI_GATEWAY_SERVICE_MODEL_REQUEST_0.uri.rfind("ipc://", 0), 0U);
    EXPECT_TRUE(sdk::ipc::CONFIG_SERVICE_PUB.uri.ends_with("/config_service/pub"));
    EXPECT_TRUE(sdk::ipc::PROCESSING_INSTANCE_ENDPOINTS.empty());
    EXPECT_TRUE(sdk::ipc::ROBOT_INTERFACE_ENDPOINTS.empty());
    EXPECT_TRUE(sdk::ipc::ROBOT_INTERFACE_PUB_ENDPOINTS.empty());
    // The text given to the constructor does not become an entry of the list.
    EXPECT_TRUE(sdk::ipc::endpoint_list{"anything"}.empty());
}

}  // namespace
