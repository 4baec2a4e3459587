/*
 * Pins down how the application config is read, written and kept on disk. Tables of texts go
 * through `parse_app_config`, which yields a complete record or an error, and `app_config_to_text`
 * is compared with exact output and parsed back. The later tests call `load_app_config` and
 * `write_config_file` on a file in a folder that the shared fixture makes for the running test and
 * removes afterwards. There a failed load shows up as default settings plus a log line, while a
 * failed write is returned to the caller and leaves the old file as it was.
 */
#include "service/config/config_file.hpp"

#include "test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrino::service::config {

namespace {

namespace fs = std::filesystem;
using device::OwnedDeviceKey;

// Starts from the defaults, so an expected record states just what its text changes. The parameter
// is a plain function pointer, which a lambda converts to as long as it captures nothing.
AppConfig with(void (*change)(AppConfig&)) {
    AppConfig c = app_config_default();
    change(c);
    return c;
}

// ---- Reading: texts that load ----------------------------------------------------------------

struct GoodFile {
    // Becomes the last part of the test's name, so it must be unique within the table and use only
    // letters, digits and underscores.
    const char* name;
    std::string text;
    // Built during static initialisation, before `main`, so `app_config_default` must not depend
    // on globals that another source file sets up at run time.
    AppConfig expected;
};

// Device lists are sets ordered by text: four entries with one repeated become "12", "123", "2",
// because strings compare character by character. Unknown keys are skipped at all levels, even
// when repeated, as `extra` is. A top-level array gives the values by position, and those missing
// at its end take their defaults.
const GoodFile kGood[] = {
    {"empty_object", "{}", app_config_default()},
    {"whitespace_around_tokens", " \t\r\n{ \"theme\" :\n\"dark\" } \r\n\t ", with([](AppConfig& c) { c.theme = Theme::Dark; })},
    {"theme_only", R"({"theme":"dark"})", with([](AppConfig& c) { c.theme = Theme::Dark; })},
    {"theme_tagged_object", R"({"theme":{"dark":null}})", with([](AppConfig& c) { c.theme = Theme::Dark; })},
    {"language_outside_the_offered_ones", R"({"language":"pt"})", with([](AppConfig& c) { c.language = "pt"; })},
    {"port_zero", R"({"lastUsedPort":0})", with([](AppConfig& c) { c.last_used_port = 0; })},
    {"port_max", R"({"lastUsedPort":65535})", with([](AppConfig& c) { c.last_used_port = 65535; })},
    {"favourites_unsorted_and_repeated",
     R"({"device":{"favorite":[{"articleNumber":"2","serialNumber":"1"},{"articleNumber":"12","serialNumber":"9"},
         {"articleNumber":"2","serialNumber":"1"},{"articleNumber":"123","serialNumber":"1"}]}})",
     with([](AppConfig& c) { c.device.favorite = {{"12", "9"}, {"123", "1"}, {"2", "1"}}; })},
    {"unknown_keys_at_every_level",
     R"({"extra":[1,{"x":null}],"device":{"favorite":[{"articleNumber":"a","serialNumber":"b","note":true}],"x":1},
         "tesselo":{"isEnabled":true,"email":"e@x","deleteDataAfterUpload":false,"old":{}},"extra":"again"})",
     with([](AppConfig& c) {
         // The key is accepted despite its extra `note` member, which leaves no trace in the
         // record.
         c.device.favorite = {{"a", "b"}};
         c.tesselo = {.is_enabled = true, .email = "e@x", .delete_data_after_upload = false};
     })},
    {"repeated_key_inside_a_skipped_value", R"({"extra":{"k":1,"k":2}})", app_config_default()},
    {"top_level_empty_array", "[]", app_config_default()},
    {"top_level_array_missing_values_take_defaults", R"([{"favorite":[]},{"devices":[["a","b"]]}])",
     with([](AppConfig& c) { c.gateway.devices = {{"a", "b"}}; })},
    {"every_record_as_array", R"([[[["a","1"]]],[[]],[true,"m@x",true],"dark","de",1])", with([](AppConfig& c) {
         // The position of a value stands for its field name. In `[[["a","1"]]]` the outer
         // brackets are the device section, the next ones its `favorite` list and the innermost a
         // single key, article number first.
         c.device.favorite = {{"a", "1"}};
         c.tesselo = {.is_enabled = true, .email = "m@x", .delete_data_after_upload = true};
         c.theme = Theme::Dark;
         c.language = "de";
         c.last_used_port = 1;
     })},
    {"full_file",
     R"({"device":{"favorite":[{"articleNumber":"1234567","serialNumber":"20230001"}]},
         "gateway":{"devices":[{"articleNumber":"7","serialNumber":"x"}]},
         "tesselo":{"isEnabled":true,"email":"ann@example.com","deleteDataAfterUpload":false},
         "theme":"light","language":"zh","lastUsedPort":9000})",
     with([](AppConfig& c) {
         c.device.favorite = {{"1234567", "20230001"}};
         c.gateway.devices = {{"7", "x"}};
         c.tesselo = {.is_enabled = true, .email = "ann@example.com", .delete_data_after_upload = false};
         // The text also says `"theme":"light"`, which is the default already and so needs no
         // assignment here.
         c.language = "zh";
         c.last_used_port = 9000;
     })},
};

class ParseGood : public testing::TestWithParam<GoodFile> {};

TEST_P(ParseGood, GivesTheRecord) {
    auto config = parse_app_config(GetParam().text);
    // Must stop the test on failure, since the next line dereferences the result. The error chain
    // is printed to show what the parser objected to.
    ASSERT_TRUE(config.has_value()) << config.error().chain();
    EXPECT_EQ(*config, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(ConfigFile, ParseGood, testing::ValuesIn(kGood),
                         [](const auto& i) { return std::string{i.param.name}; });

// ---- Reading: texts that fall back to the defaults as a whole -------------------------------

struct BadFile {
    const char* name;
    // A `std::string` because one text contains a NUL. That case passes the length 11 explicitly:
    // three characters before the NUL, the NUL itself and seven after it. Without the length the
    // text would end at `"{}\n"`.
    std::string text;
    const char* reason;  // a part of the error description that names the fault
};

// A single fault rejects the whole text, including its valid parts. Several rows sit just past a
// limit that `kGood` accepts: 65535 loads and 65536 does not, and 8080.0 is refused although its
// value is whole. A known key may not appear twice even with equal values. Unlike the top level, a
// section or device key written as an array must have its full length, so `[true,""]` fails as a
// `tesselo` section.
const BadFile kBad[] = {
    {"empty", "", "unexpected end of input"},
    {"byte_order_mark", "\xEF\xBB\xBF{}", "byte-order mark"},
    {"text_after_the_value", R"({"theme":"dark"} x)", "syntax error"},
    {"second_value", "{} {}", "syntax error"},
    {"nul_after_the_value", std::string{"{}\n\0{\"x\":1}", 11}, "line 2, column 1: a NUL character is not allowed"},
    {"trailing_comma", R"({"theme":"dark",})", "syntax error"},
    {"comment", "{/* c */}", "syntax error"},
    {"top_level_string", R"("dark")", "invalid type: string"},
    {"top_level_null", "null", "invalid type: null"},
    {"language_twice", R"({"language":"de","language":"fr"})", "duplicate field `language`"},
    {"theme_twice_with_valid_parts", R"({"lastUsedPort":1,"theme":"dark","theme":"dark"})", "duplicate field `theme`"},
    {"section_key_twice", R"({"tesselo":{"isEnabled":true,"email":"","email":"","deleteDataAfterUpload":true}})",
     "duplicate field `email`"},
    {"device_key_member_twice",
     R"({"gateway":{"devices":[{"articleNumber":"a","articleNumber":"a","serialNumber":"b"}]}})",
     "duplicate field `articleNumber`"},
    {"null_is_not_absent", R"({"lastUsedPort":null})", "invalid type: null"},
    {"null_section", R"({"device":null})", "invalid type: null"},
    {"theme_capitalised", R"({"theme":"Dark"})", "unknown theme"},
    {"theme_tag_capitalised", R"({"theme":{"Dark":null}})", "unknown theme"},
    {"theme_tag_with_value", R"({"theme":{"dark":1}})", "unknown theme"},
    {"theme_two_tags", R"({"theme":{"dark":null,"light":null}})", "unknown theme"},
    {"theme_tag_twice", R"({"theme":{"dark":null,"dark":null}})", "unknown theme"},
    {"device_without_favorite", R"({"device":{}})", "missing field `favorite`"},
    {"gateway_without_devices", R"({"gateway":{"favorite":[]}})", "gateway: missing field `devices`"},
    {"gateway_device_key_not_an_object", R"({"gateway":{"devices":[5]}})", "gateway.devices[0]: invalid type: number"},
    {"tesselo_without_delete_option", R"({"tesselo":{"isEnabled":true,"email":""}})",
     "missing field `deleteDataAfterUpload`"},
    {"email_not_a_string", R"({"tesselo":{"isEnabled":true,"email":1,"deleteDataAfterUpload":true}})",
     "tesselo.email: invalid type: number"},
    {"enabled_as_string", R"({"tesselo":{"isEnabled":"true","email":"","deleteDataAfterUpload":true}})",
     "invalid type: string"},
    {"favorite_not_an_array", R"({"device":{"favorite":{}}})", "invalid type: object"},
    {"serial_number_missing", R"({"device":{"favorite":[{"articleNumber":"a"}]}})", "missing field `serialNumber`"},
    {"serial_number_a_number", R"({"device":{"favorite":[{"articleNumber":"a","serialNumber":5}]}})",
     "device.favorite[0].serialNumber"},
    {"port_too_large", R"({"lastUsedPort":65536})", "invalid value: 65536"},
    {"port_negative", R"({"lastUsedPort":-1})", "invalid value: -1"},
    {"port_with_fraction", R"({"lastUsedPort":8080.0})", "invalid type: number"},
    {"port_with_exponent", R"({"lastUsedPort":8e3})", "invalid type: number"},
    {"port_as_string", R"({"lastUsedPort":"8080"})", "invalid type: string"},
    {"language_not_a_string", R"({"language":["en"]})", "invalid type: array"},
    {"device_key_one_element_array", R"({"device":{"favorite":[["a"]]}})", "invalid length 1"},
    {"device_key_three_element_array", R"({"device":{"favorite":[["a","b","c"]]}})", "invalid length 3"},
    {"section_array_missing_value", R"({"tesselo":[true,""]})", "invalid length 2"},
    {"top_level_array_too_long", R"([[[]],[[]],[false,"",true],"light","en",8080,1])", "invalid length 7"},
};

class ParseBad : public testing::TestWithParam<BadFile> {};

TEST_P(ParseBad, IsAnErrorThatNamesTheFault) {
    auto config = parse_app_config(GetParam().text);
    ASSERT_FALSE(config.has_value());
    // Compares a part of the chain, so context such as `gateway.devices[0]: ` may stand before the
    // reason without each row having to spell it out.
    EXPECT_THAT(config.error().chain(), testing::HasSubstr(GetParam().reason));
}

INSTANTIATE_TEST_SUITE_P(ConfigFile, ParseBad, testing::ValuesIn(kBad),
                         [](const auto& i) { return std::string{i.param.name}; });

// ---- Writing the text ------------------------------------------------------------------------

TEST(ConfigFileText, DefaultsTakeSixteenLines) {
    auto text = app_config_to_text(app_config_default());
    ASSERT_TRUE(text.has_value());
    // The comparison is exact: two spaces per level, empty lists on one line and no newline after
    // the last brace.
    EXPECT_EQ(*text,
              "{\n"
              "  \"device\": {\n"
              "    \"favorite\": []\n"
              "  },\n"
              "  \"gateway\": {\n"
              "    \"devices\": []\n"
              "  },\n"
              "  \"tesselo\": {\n"
              "    \"isEnabled\": false,\n"
              "    \"email\": \"\",\n"
              "    \"deleteDataAfterUpload\": true\n"
              "  },\n"
              "  \"theme\": \"light\",\n"
              "  \"language\": \"en\",\n"
              "  \"lastUsedPort\": 8080\n"
              "}");
}

TEST(ConfigFileText, WritesSetsInKeyOrderAndEscapesOnlyWhatJsonRequires) {
    AppConfig c = app_config_default();
    // Given in the opposite order to the one expected below. "12" is written before "2" because
    // the character `1` sorts before `2`; the numeric values play no part.
    c.device.favorite = {{"2", "1"}, {"12", "9"}};
    c.gateway.devices = {{"123", "1"}};
    c.tesselo = {.is_enabled = true, .email = "\"jö\"\\\n\x01@x", .delete_data_after_upload = false};
    c.theme = Theme::Dark;
    c.language = "tr";
    c.last_used_port = 0;
    auto text = app_config_to_text(c);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text,
              "{\n"
              "  \"device\": {\n"
              "    \"favorite\": [\n"
              "      {\n"
              "        \"articleNumber\": \"12\",\n"
              "        \"serialNumber\": \"9\"\n"
              "      },\n"
              "      {\n"
              "        \"articleNumber\": \"2\",\n"
              "        \"serialNumber\": \"1\"\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"gateway\": {\n"
              "    \"devices\": [\n"
              "      {\n"
              "        \"articleNumber\": \"123\",\n"
              "        \"serialNumber\": \"1\"\n"
              "      }\n"
              "    ]\n"
              "  },\n"
              "  \"tesselo\": {\n"
              "    \"isEnabled\": true,\n"
              "    \"email\": \"\\\"jö\\\"\\\\\\n\\u0001@x\",\n"
              "    \"deleteDataAfterUpload\": false\n"
              "  },\n"
              "  \"theme\": \"dark\",\n"
              "  \"language\": \"tr\",\n"
              "  \"lastUsedPort\": 0\n"
              "}");
    // Reading the text back proves that the escapes and the sorted lists lose nothing.
    auto back = parse_app_config(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
}

TEST(ConfigFileText, ReplacesBytesThatAreNotUtf8AndKeepsTheRest) {
    AppConfig c = app_config_default();
    // The byte 0xFF cannot occur in UTF-8. Writing must still succeed, so that one bad string does
    // not prevent the other settings from being saved.
    c.device.favorite = {{"A\xFF", "1"}};
    c.language = "fr";
    auto text = app_config_to_text(c);
    ASSERT_TRUE(text.has_value());
    auto back = parse_app_config(*text);
    ASSERT_TRUE(back.has_value());
    // EF BF BD is the UTF-8 form of U+FFFD, the replacement character. The extra parentheses keep
    // the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(back->device.favorite, (DeviceKeySet{{"A\xEF\xBF\xBD", "1"}}));
    EXPECT_EQ(back->language, "fr");
}

TEST(Theme, JsonFormsAndSchema) {
    EXPECT_EQ(theme_to_json(Theme::Dark), "dark");
    EXPECT_EQ(theme_to_json(Theme::Light), "light");
    // Reading also takes the tagged object form, but writing and the schema below use just the
    // plain string.
    EXPECT_EQ(*theme_from_json(nlohmann::json::parse(R"({"light":null})")), Theme::Light);
    EXPECT_FALSE(theme_from_json(nlohmann::json::parse(R"("LIGHT")")).has_value());
    EXPECT_EQ(theme_schema().to_json().dump(), R"({"type":"string","enum":["light","dark"]})");
}

// ---- Loading and writing the file ------------------------------------------------------------

class ConfigFileOnDisk : public testing::Test {
protected:
    // `dir_` already has its value here, since members are initialised before the constructor body
    // runs. All missing levels are created, which matters because the name of a parameterised test
    // contains a slash.
    ConfigFileOnDisk() { fs::create_directories(dir_); }
    // Runs after a failed `ASSERT_` too, so the files of a failing test do not stay behind.
    ~ConfigFileOnDisk() override { fs::remove_all(dir_); }

    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the caller goes on. Binary mode keeps them unchanged.
    void put(const std::string& text) const { std::ofstream{file_, std::ios::binary} << text; }
    // Gives an empty string for a missing file as well, so a check for existence has to be made
    // separately.
    std::string content() const {
        std::ifstream in{file_, std::ios::binary};
        return {std::istreambuf_iterator<char>{in}, {}};
    }
    std::string logged() const { return log_.lines(); }

    // The process id and test name keep test processes that run at the same time out of each
    // other's folders. `current_test_info()` is usable here because the fixture is constructed
    // while its test is the current one.
    fs::path dir_ = fs::temp_directory_path() /
                    ("kestrino-config-" + std::to_string(::getpid()) + "-" +
                     testing::UnitTest::GetInstance()->current_test_info()->name());
    // Has to stay declared after `dir_`, which its initialiser reads.
    fs::path file_ = dir_ / "config.json";
    test::CapturedLog log_;
};

TEST_F(ConfigFileOnDisk, MissingFileGivesDefaultsSilentlyAndCreatesNothing) {
    EXPECT_EQ(load_app_config(file_, *log_.logger()), app_config_default());
    // A missing parent folder counts as a missing file, not as an error.
    EXPECT_EQ(load_app_config(dir_ / "no" / "config.json", *log_.logger()), app_config_default());
    EXPECT_EQ(logged(), "");
    EXPECT_FALSE(fs::exists(file_));
}

struct LoadCase {
    const char* name;
    std::string content;
    // The entire expected log, with level and final newline, so a second message would fail the
    // comparison.
    std::string line;
};

// The log separates text that was read but not accepted ("Failed to parse") from content that
// could not be read as text ("Failed to open"). Bad UTF-8 belongs to the second kind: 0xC3 starts
// a two-byte character, but 0x28 cannot continue one. In `wrong_type` the valid dark theme is
// dropped together with the bad port.
const LoadCase kLoad[] = {
    {"empty_file", "",
     "error Failed to parse config file: parse error at line 1, column 1: syntax error while parsing value - "
     "unexpected end of input; expected '[', '{', or a literal\n"},
    {"byte_order_mark", "\xEF\xBB\xBF{}",
     "error Failed to parse config file: parse error at line 1, column 1: a byte-order mark is not allowed\n"},
    {"wrong_type", R"({"theme":"dark","lastUsedPort":null})",
     "error Failed to parse config file: lastUsedPort: invalid type: null, expected an integer from 0 to 65535\n"},
    {"not_utf8", "{\"language\":\"\xC3\x28\"}",
     "error Failed to open config file: stream did not contain valid UTF-8\n"},
};

// Uses `WithParamInterface` because the fixture already derives from `testing::Test`;
// `TestWithParam` would bring in that base a second time.
class LoadFails : public ConfigFileOnDisk, public testing::WithParamInterface<LoadCase> {};

TEST_P(LoadFails, LogsOnceAndGivesDefaultsWithoutTouchingTheFile) {
    put(GetParam().content);
    EXPECT_EQ(load_app_config(file_, *log_.logger()), app_config_default());
    EXPECT_EQ(logged(), GetParam().line);
    // A rejected file must keep its bytes, so the user can still repair it by hand after the
    // defaults were loaded.
    EXPECT_EQ(content(), GetParam().content);
}

INSTANTIATE_TEST_SUITE_P(ConfigFile, LoadFails, testing::ValuesIn(kLoad),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST_F(ConfigFileOnDisk, FolderInPlaceOfTheFileIsAReadError) {
    fs::create_directories(file_);
    EXPECT_EQ(load_app_config(file_, *log_.logger()), app_config_default());
    EXPECT_EQ(logged(), "error Failed to open config file: Is a directory\n");
}

// What a careless user or another program may leave under the file's name. Reading must neither
// hang (a FIFO) nor run out of memory (a device, a huge file); each is the unreadable-file case,
// and the next save puts a regular file in its place.
struct SpecialFile {
    const char* name;
    // Returns void because `ASSERT_EQ`, used for the FIFO, can appear only in functions without a
    // return value.
    void (*make)(const fs::path& file);
    std::string line;
};

// The large file holds 2 + 1048576 = 1048578 bytes, two above the limit. Its text is a valid empty
// object followed by spaces, so size is the sole reason to refuse it.
const SpecialFile kSpecial[] = {
    {"fifo", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
     "error Failed to open config file: not a regular file\n"},
    {"link_to_dev_zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
     "error Failed to open config file: not a regular file\n"},
    {"over_one_mebibyte",
     [](const fs::path& file) { std::ofstream{file} << "{}" << std::string(1024 * 1024, ' '); },
     "error Failed to open config file: file is larger than 1048576 bytes\n"},
};

class SpecialFileInPlace : public ConfigFileOnDisk, public testing::WithParamInterface<SpecialFile> {};

TEST_P(SpecialFileInPlace, LoadsTheDefaultsAndTheNextSaveReplacesIt) {
    GetParam().make(file_);
    EXPECT_EQ(load_app_config(file_, *log_.logger()), app_config_default());
    EXPECT_EQ(logged(), GetParam().line);

    ASSERT_TRUE(write_config_file(file_, "{\n}").has_value());
    // `symlink_status` looks at the name itself without following a link, so the save must have
    // replaced the link rather than written through it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file_)));
    EXPECT_EQ(content(), "{\n}");
    EXPECT_EQ(std::distance(fs::directory_iterator{dir_}, fs::directory_iterator{}), 1);  // no temporary left
}

INSTANTIATE_TEST_SUITE_P(ConfigFile, SpecialFileInPlace, testing::ValuesIn(kSpecial),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST_F(ConfigFileOnDisk, GoodFileLoadsSilently) {
    put(R"({"theme":"dark","language":"fr"})");
    auto config = load_app_config(file_, *log_.logger());
    EXPECT_EQ(config.theme, Theme::Dark);
    EXPECT_EQ(config.language, "fr");
    EXPECT_EQ(logged(), "");
}

TEST_F(ConfigFileOnDisk, WriteReplacesTheWholeContentAndKeepsThePermissions) {
    // The old content is 4098 bytes and the new one 3, so any remainder of the old text would
    // show.
    put(std::string(4096, ' ') + "{}");
    // Narrower than the mode a new file gets under a common umask such as 022, so a save that
    // widened access would be noticed.
    fs::permissions(file_, fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(write_config_file(file_, "{\n}").has_value());
    EXPECT_EQ(content(), "{\n}");
    EXPECT_EQ(fs::status(file_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(std::distance(fs::directory_iterator{dir_}, fs::directory_iterator{}), 1);  // no temporary left
}

TEST_F(ConfigFileOnDisk, WriteIntoAMissingFolderFails) {
    EXPECT_FALSE(write_config_file(dir_ / "gone" / "config.json", "{}").has_value());
    // The failed write must not have created the folder on its way.
    EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(ConfigFileOnDisk, WriteThatStopsPartwayLeavesTheOldFileWhole) {
    const std::string old = R"({"theme":"dark"})";
    put(old);
    auto text = app_config_to_text(app_config_default());
    ASSERT_TRUE(text.has_value());
    {
        // The default text is 237 bytes long, so a limit of 100 stops the write in the middle. The
        // inner block ends the limit before the checks that follow.
        test::FileSizeLimit limit{100};
        auto written = write_config_file(file_, *text);
        ASSERT_FALSE(written.has_value());
        // Takes the expected wording from the platform's own text for `EFBIG` instead of spelling
        // it out.
        EXPECT_EQ(written.error().message(), std::generic_category().message(EFBIG));
    }
    EXPECT_EQ(content(), old);
    EXPECT_EQ(std::distance(fs::directory_iterator{dir_}, fs::directory_iterator{}), 1);  // no temporary left
    // Dark can come only from the old file, since both the new text and the fallback defaults say
    // light.
    EXPECT_EQ(load_app_config(file_, *log_.logger()).theme, Theme::Dark);
}

}  // namespace
}  // namespace kestrino::service::config
