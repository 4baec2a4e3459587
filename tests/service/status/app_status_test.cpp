/*
 * Pins down the JSON text of the application status, from its single parts to the full status
 * built from a snapshot. The full path runs from a snapshot through app_status_from_snapshot to
 * app_status_to_json, and a piecewise writer has to give the same text. Parsing and dumping use
 * the ordered JSON type, so the comparisons also cover the order of the keys. Expected texts are
 * compact, without spaces or line breaks.
 */
#include "service/status/app_status.hpp"

#include "service/device/sample_device.hpp"
#include "util/gcc12_bogus_warning.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace kestrino::service::status {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The one-hour offset makes the expected texts end in "+01:00": 13:44:12 there is 12:44:12 in UTC.
util::LocalDateTime sample_time() { return util::LocalDateTime{device::test::sample_instant(), 1h}; }

// The writer appends to its output, so the text starts out empty here.
std::string compact(const AppStatus& status) {
    std::string out;
    app_status_to_json(status, out);
    return out;
}

// The value comes from a function, so it is built when its test runs and not while the table is
// being initialized.
struct JsonCase {
    const char* name;
    std::function<Json()> value;
    const char* expected;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name, where it would
// otherwise dump the object's bytes.
void PrintTo(const JsonCase& c, std::ostream* os) { *os << c.name; }

// The JSON forms of the parts that the status carries, key order included.
// GCC 12 reports the default cloud status's temporary at its lambda.
KESTRINO_GCC12_BOGUS_WARNING_BEGIN("-Wmaybe-uninitialized")
const JsonCase kPartCases[] = {
    {"auto_scanner",
     [] { return Json(discovery::AutoScannerStatus{.is_active = true, .last_scan_time = sample_time()}); },
     R"({"isActive":true,"lastScanTime":"2022-01-20T13:44:12+01:00","scanIntervalMs":1000})"},
    {"nic",
     [] {
         // The initializers have to follow the order of the members, name before mac, yet the text
         // has mac first: the key order is set by the conversion, not by the struct.
         return Json(discovery::NicInfo{
             .name = "eth0",
             .mac = "02:00:00:00:00:01",
             .addresses = {{.ip = device::Ipv4{{198, 51, 100, 1}}, .subnet_mask = device::Ipv4{{255, 255, 255, 0}}}},
             .gateways = {device::Ipv4{{198, 51, 100, 254}}},
         });
     },
     R"({"mac":"02:00:00:00:00:01","name":"eth0","addresses":[{"ip":"198.51.100.1","subnetMask":"255.255.255.0"}],"gateways":["198.51.100.254"]})"},
    {"nic_without_addresses", [] { return Json(discovery::NicInfo{.name = "lo"}); },
     R"({"mac":"","name":"lo","addresses":[],"gateways":[]})"},
    {"notification",
     [] { return Json(discovery::AppNotification{.creation_time = sample_time(), .message = "Device found"}); },
     R"({"creationTime":"2022-01-20T13:44:12+01:00","message":"Device found"})"},
    {"protocol_down",
     [] { return Json(discovery::ProtocolState{.available = false, .details = "198.51.100.1:33002"}); },
     R"({"available":false,"details":"198.51.100.1:33002"})"},
    {"backup_initial", [] { return Json(backup::BackupServiceStatus{}); },
     R"({"status":"Stopped","operation":"None","details":""})"},
    {"backup_import_with_info",
     [] {
         // The "info" key is written just when info is set; the other backup cases lack it. An
         // unregistered device is written as its article number and serial number under separate
         // keys.
         return Json(backup::BackupServiceStatus{
             .status = backup::BackupStatus::Complete,
             .operation = backup::BackupOperation::Import,
             .details = "done",
             .info = backup::BackupImportInfo{.can_register_all_devices = false,
                                              .unregistered_devices = {{"A1", "7"}}},
         });
     },
     R"({"status":"Complete","operation":"Import","details":"done","info":{"canRegisterAllDevices":false,"unregisteredDevices":[{"articleNumber":"A1","serialNumber":"7"}]}})"},
    {"backup_running_export",
     [] {
         // An empty details text still gets its key, unlike the unset info, which is left out.
         return Json(backup::BackupServiceStatus{.status = backup::BackupStatus::Running,
                                                 .operation = backup::BackupOperation::Export});
     },
     R"({"status":"Running","operation":"Export","details":""})"},
    {"backup_error", [] { return Json(backup::BackupServiceStatus{.status = backup::BackupStatus::Error}); },
     R"({"status":"Error","operation":"None","details":""})"},
    {"tesselo",
     [] {
         // Sets delete_data_after_upload to false because its default is true, as the next case
         // shows, so the two cases together cover both values.
         return Json(tesselo::TesseloServiceStatus{
             .is_enabled = true,
             .connection = {.status = tesselo::TesseloConnectionStatus::Connected, .details = ""},
             .email = "user@example.com",
             .delete_data_after_upload = false,
         });
     },
     R"({"isEnabled":true,"connection":{"status":"Connected","details":""},"email":"user@example.com","deleteDataAfterUpload":false})"},
    {"tesselo_default", [] { return Json(tesselo::TesseloServiceStatus{}); },
     R"({"isEnabled":false,"connection":{"status":"Disconnected","details":""},"email":"","deleteDataAfterUpload":true})"},
};
KESTRINO_GCC12_BOGUS_WARNING_END

class PartJson : public testing::TestWithParam<JsonCase> {};

TEST_P(PartJson, IsWrittenWithItsKeysInOrder) { EXPECT_EQ(GetParam().value().dump(), GetParam().expected); }

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Status, PartJson, testing::ValuesIn(kPartCases),
                         [](const auto& info) { return std::string{info.param.name}; });

struct StatusCase {
    const char* name;
    AppStatus status;
    const char* expected;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

// An unset part leaves out its key, while a part that is set but empty is still written. So a diff
// with no lists gives "devices":{}, and one whose removed list is set but empty gives
// "devices":{"removed":[]}. A reader can thus tell "not reported" from "reported as empty".
const StatusCase kStatusCases[] = {
    {"nothing", AppStatus{}, "{}"},
    {"theme_only", AppStatus{.theme = config::Theme::Dark}, R"({"theme":"dark"})"},
    {"light_theme_and_version", AppStatus{.theme = config::Theme::Light, .version = "1.2.0"},
     R"({"theme":"light","version":"1.2.0"})"},
    {"empty_diff", AppStatus{.devices = DeviceDiff{}}, R"({"devices":{}})"},
    {"removed_empty", AppStatus{.devices = DeviceDiff{.removed = std::vector<device::Device>{}}},
     R"({"devices":{"removed":[]}})"},
    {"empty_lists_stay", AppStatus{.nics = std::vector<discovery::NicInfo>{},
                                   .notifications = std::vector<discovery::AppNotification>{}},
     R"({"nics":[],"notifications":[]})"},
};

class StatusJson : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusJson, LeavesOutAbsentParts) { EXPECT_EQ(compact(GetParam().status), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(Status, StatusJson, testing::ValuesIn(kStatusCases),
                         [](const auto& info) { return std::string{info.param.name}; });

// Applies the same rule to a diff on its own, outside a status.
TEST(DeviceDiffJson, WritesPresentListsInOrderAndEmptyOnesAsArrays) {
    EXPECT_EQ(device_diff_to_json(DeviceDiff{}), "{}");
    EXPECT_EQ(device_diff_to_json(DeviceDiff{.removed = std::vector<device::Device>{}}), R"({"removed":[]})");

    const auto a = device::test::sample_device("A1", "1");
    const auto b = device::test::sample_device("B2", "2");
    // The removed list is present but empty, so it counts as the second of the three keys expected
    // below.
    const DeviceDiff diff{.added = std::vector{a}, .removed = std::vector<device::Device>{}, .updated = std::vector{b}};
    const auto written = Json::parse(device_diff_to_json(diff));
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written.begin().key(), "added");
    EXPECT_EQ((++written.begin()).key(), "removed");
    // A device inside a diff has the same JSON form as a device written alone.
    EXPECT_EQ(written["added"][0], Json::parse(device::device_to_json(a)));
    EXPECT_EQ(written["updated"][0], Json::parse(device::device_to_json(b)));
}

// Returned by value, so a test may change its snapshot without affecting the others. The two
// devices share an article number and differ in serial number, which gives the ids A1_1 and A1_2.
StatusSnapshot full_snapshot() {
    return StatusSnapshot{
        .theme = config::Theme::Dark,
        .language = "de",
        .languages = {"de", "en"},
        .version = std::string{kVersion},
        .auto_scanner = {.last_scan_time = sample_time()},
        .nics = {discovery::NicInfo{.name = "eth0"}},
        .devices = device_records({device::test::sample_device("A1", "1"), device::test::sample_device("A1", "2")}),
        .storage = {.total_space = 10, .min_required_space = 1, .occupied_space = 5},
        .backup = {},
        .tesselo = {},
        .notifications = {discovery::AppNotification{.creation_time = sample_time(), .message = "hi"}},
        .protocol_state = {.available = true},
    };
}

TEST(FullStatusJson, HasAllTwelveKeysInOrderAndOnlyTheDeviceList) {
    const auto snapshot = full_snapshot();
    const auto written = Json::parse(compact(app_status_from_snapshot(snapshot)));

    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_THAT(keys, testing::ElementsAre("theme", "language", "languages", "version", "autoScanner", "nics",
                                           "devices", "storage", "backup", "tesselo", "notifications",
                                           "protocolState"));
    // A single key here means that a full status carries "list" and none of the diff's added,
    // removed or updated lists.
    ASSERT_EQ(written["devices"].size(), 1u);
    ASSERT_EQ(written["devices"]["list"].size(), 2u);
    EXPECT_EQ(written["devices"]["list"][1]["id"], "A1_2");
    EXPECT_EQ(written["theme"], "dark");
    // The snapshot takes its version from kVersion, so this literal has to change whenever that
    // constant does.
    EXPECT_EQ(written["version"], "1.2.0");
    EXPECT_EQ(written["storage"], Json(snapshot.storage));
    EXPECT_EQ(written["notifications"][0]["message"], "hi");
}

// A status text written in pieces of any size is the text written whole; no piece is shorter than
// asked for but the last.
class TextInPieces : public testing::TestWithParam<std::size_t> {};

// The order and content of the fleet do not affect the outcome, since the whole text and the
// pieces come from the same snapshot.
TEST_P(TextInPieces, AddUpToTheWholeText) {
    auto snapshot = full_snapshot();
    std::vector<device::Device> fleet;
    for (int i = 0; i < 40; ++i) fleet.push_back(device::test::sample_device("A" + std::to_string(i), "1"));
    snapshot.devices = device_records(std::move(fleet));
    const auto whole = compact(app_status_from_snapshot(snapshot));

    auto writer = full_status_writer(snapshot);
    std::string joined;
    while (!writer.done()) {
        std::string piece;
        writer.next(piece, GetParam());
        // Also ends the test if the writer makes no progress; without this check the loop could
        // run forever.
        ASSERT_FALSE(piece.empty());
        // Asked again after the call to next, because the final piece may be shorter than the
        // requested size.
        if (!writer.done()) {
            EXPECT_GE(piece.size(), GetParam());
        }
        joined += piece;
    }
    EXPECT_EQ(joined, whole);
}

// Size 1 sets the lowest bar for a piece. npos is larger than any text, so the first piece falls
// short of it and must therefore be the last, holding everything.
INSTANTIATE_TEST_SUITE_P(FullStatusJson, TextInPieces,
                         testing::Values(std::size_t{1}, std::size_t{100}, std::size_t{2000}, std::size_t{64 * 1024},
                                         std::string::npos));

// Covers the string and the byte vector overloads. Each output already has content, which must
// still be there afterwards.
TEST(FullStatusJson, BothWritersAppendTheSameText) {
    const auto status = app_status_from_snapshot(full_snapshot());
    std::string text = "prefix";
    app_status_to_json(status, text);
    std::vector<std::uint8_t> bytes{'x'};
    app_status_to_json(status, bytes);
    // Skips the leading 'x' and puts the string's own prefix in its place, so that just the
    // appended parts are compared.
    EXPECT_EQ("prefix" + std::string(bytes.begin() + 1, bytes.end()), text);
    EXPECT_EQ(bytes.front(), 'x');
}

// The byte 0xff cannot occur in valid UTF-8, and nlohmann's dump throws on such input by default.
// The expected name has U+FFFD in its place, which is EF BF BD in UTF-8.
TEST(FullStatusJson, ReplacesInvalidUtf8InsteadOfFailing) {
    auto snapshot = full_snapshot();
    // Records are shared and const, so the device is copied, changed and put back as a new record.
    auto renamed = *snapshot.devices[0];
    // The space after \xff ends the hex escape; a hex digit there would be read as part of it.
    renamed.name = "bad\xff name";
    snapshot.devices[0] = std::make_shared<const device::Device>(std::move(renamed));
    std::string text;
    ASSERT_NO_THROW(app_status_to_json(app_status_from_snapshot(snapshot), text));
    EXPECT_EQ(Json::parse(text)["devices"]["list"][0]["name"], "bad\xEF\xBF\xBD name");
}

}  // namespace
}  // namespace kestrino::service::status
