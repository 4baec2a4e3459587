// The store of the whole hub when something else has it: a start that finds many image files
// without rows, and an import while a device streams images.
#include "e2e/backup_calls.hpp"
#include "e2e/hub_harness.hpp"

#include "service/db/database.hpp"
#include "support/bed_unavailable.hpp"
#include "support/temp_dir.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kestrino::e2e {
namespace {

namespace fs = std::filesystem;
using verb = http::verb;
using namespace std::chrono_literals;

const std::string kConnected = std::string{"/api/devices/connected/"} + kDeviceId;

// An empty database of the hub's own schema at `file`, as an earlier run leaves it.
void make_database(const fs::path& file) {
    auto quiet = std::make_shared<spdlog::logger>("e2e");
    if (!service::db::db_migrate(file, *quiet)) throw std::runtime_error{"cannot make a database"};
}

// The sum of the counts of every "Dropped N images" line.
std::uint64_t dropped_in(const std::string& log) {
    static const std::regex line{"Dropped ([0-9]+) images"};
    std::uint64_t total = 0;
    for (std::sregex_iterator it{log.begin(), log.end(), line}, end; it != end; ++it) total += std::stoull((*it)[1]);
    return total;
}

class E2eStorage : public testing::Test {
protected:
    void SetUp() override {
        if (auto why = Hub::unavailable()) KESTRINO_BED_UNAVAILABLE("network namespace test bed: " << *why);
    }
    void TearDown() override {
        if (!hub_) return;
        EXPECT_THAT(hub_->errors(), testing::Not(testing::HasSubstr("Sanitizer"))) << "the hub reported a fault";
        if (HasFailure())
            std::cerr << "hub log:\n" << hub_->log().substr(0, 20000) << "hub errors:\n" << hub_->errors();
    }

    std::optional<Hub> hub_;
};

// 200,000 image files that no row names: the API answers while the start-up clean-up still
// removes them, and they are all gone after it.
TEST_F(E2eStorage, ApiAnswersWhileTheStartUpCleanUpRuns) {
    constexpr int kFiles = 200'000;
    std::chrono::steady_clock::time_point prepared;
    HubOptions options;
    options.devices = {};
    options.prepare = [&](const fs::path& data) {
        fs::create_directories(data / "images");
        make_database(data / "db.sqlite3");
        for (int i = 0; i < kFiles; ++i) {
            const auto name = fmt::format("00000000-0000-4000-8000-{:012x}.png", i);
            if (std::FILE* f = std::fopen((data / "images" / name).c_str(), "wb")) std::fclose(f);
        }
        prepared = std::chrono::steady_clock::now();
    };
    hub_.emplace(options);
    const auto reply = hub_->request(verb::get, "/api/app");
    const auto answered = std::chrono::steady_clock::now() - prepared;
    ASSERT_EQ(reply.status, 200u);
    // For the record, not a check: it holds the test bed's set-up and the harness's polling too.
    std::cout << "first answer " << std::chrono::duration_cast<std::chrono::milliseconds>(answered).count()
              << " ms after the files were made\n";

    const std::string removed = fmt::format("Removed {} image files without a database row", kFiles);
    ASSERT_TRUE(wait_until([&] { return hub_->log().find(removed) != std::string::npos; }, 300s));
    const auto log = hub_->log();
    EXPECT_LT(log.find("Web service started"), log.find(removed)) << "the web service waited for the clean-up";
    EXPECT_TRUE(fs::is_empty(hub_->images_dir()));
}

// A device streams images while an import replaces the database. Every image that arrives after
// the import started is either a row of the database the import leaves or counted in a WARN as
// dropped: none is lost without a word.
TEST_F(E2eStorage, ImagesArrivingDuringAnImportAreSavedIntoItsDatabaseOrCounted) {
    hub_.emplace(HubOptions{});
    // The simulated device answers the hub's reachability check in the bed: a device that stays
    // unreachable is a fault of the bed or of the hub.
    ASSERT_TRUE(wait_until(
        [&] {
            return nlohmann::json::parse(hub_->request(verb::get, "/api/devices").body)[0]["isAccessible"] == true;
        }))
        << "the simulated device never became reachable";
    ASSERT_EQ(hub_->request(verb::put, kConnected).status, 200u);

    // An archive of an empty database and 300 image files of 1 MiB, so that the import takes a
    // while before it replaces the database.
    test::TempDir work;
    make_database(work / "db.sqlite3");
    std::string blob(1 << 20, '\0');
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 2654435761u) >> 13);
    test::write_file(work / "blob.jpg", blob);
    std::vector<std::pair<std::string, fs::path>> entries{{"db.sqlite3", work / "db.sqlite3"}};
    for (int i = 0; i < 300; ++i)
        entries.emplace_back(fmt::format("images/00000000-0000-4000-9000-{:012x}.jpg", i), work / "blob.jpg");
    const auto archive = archive_of(work.path(), entries);

    // 50 images a second, numbered in their UUIDs.
    DevicePeer peer{hub_->bed().device()};
    ImageStream stream{peer, Bytes{0xFF, 0xD8, 0x01, 0x02}, 20ms};
    ASSERT_TRUE(wait_until([&] {
        return hub_->query("SELECT COUNT(*) >= 10 FROM image_data") == std::vector<std::string>{"1"};
    })) << "no images arrived";

    const auto uploaded = backup_upload(*hub_, archive);
    ASSERT_EQ(uploaded.status, 200u) << uploaded.body;
    const int first_during = stream.sent();  // the import runs from here on
    const auto backup = backup_finished(*hub_, "Import");
    ASSERT_EQ(backup.value("status", ""), "Complete") << backup.dump();
    const int during = stream.sent() - first_during;

    // A little more after it, then every saved image is in, and the stop reports what is left.
    const int after = stream.sent() + 25;
    ASSERT_TRUE(wait_until([&] { return stream.sent() >= after; }));
    stream.stop();
    const int last = stream.sent() - 1;
    ASSERT_TRUE(wait_until([&] {
        return hub_->query(fmt::format("SELECT COUNT(*) FROM image_data WHERE hex(uuid) LIKE '%{:012d}'", last)) ==
               std::vector<std::string>{"1"};
    })) << "the last image was not saved";
    ASSERT_EQ(hub_->interrupt(60s), std::optional<int>{0});

    std::set<int> stored;
    for (const auto& hex : hub_->query("SELECT hex(uuid) FROM image_data")) stored.insert(std::stoi(hex.substr(20)));
    int missing = 0;
    for (int i = first_during; i <= last; ++i) missing += stored.contains(i) ? 0 : 1;
    const auto dropped = dropped_in(hub_->log());
    std::cout << during << " images arrived during the import, " << missing << " of the " << last - first_during + 1
              << " since its start are missing, " << dropped << " were reported dropped\n";
    EXPECT_GE(during, 5) << "the import was too short to show anything";
    EXPECT_LE(static_cast<std::uint64_t>(missing), dropped) << "images were lost without a word";
}

}  // namespace
}  // namespace kestrino::e2e
