/*
 * Loads menu translations from real JSON files in a temporary folder and checks the texts that
 * come out, along with the warning for a file that cannot be used. TrayTranslations asks a
 * callback for the path on each load, so a test changes language by changing file_ or the file
 * behind it. A load replaces what the previous one left, and a failed load goes back to English.
 * The last test runs the same loader over the translation files the project ships.
 */
#include "service/tray/tray_translations.hpp"

#include "service/config/app_config.hpp"

#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kestrino::service::tray {
namespace {

namespace fs = std::filesystem;

// The order matters: texts() returns its results in it, and the expected lists below are written
// to match.
const std::array<std::string, 4> kLabels{"Show view", "Show log window", "Show log folder", "Quit"};

class TrayTranslationsTest : public testing::Test {
protected:
    // Writes the current language's file, or removes it for nullopt.
    void put(const std::optional<std::string>& content) {
        if (!content) {
            fs::remove(file_);
            return;
        }
        // Binary mode keeps the bytes as given, including the line endings in the whitespace case.
        std::ofstream{file_, std::ios::binary} << *content;
    }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& label : kLabels) out.push_back(translations_.translate(label));
        return out;
    }

    // Built from file_ at the time of the call, so after a change of language it expects the new
    // path.
    std::string warning() const { return "warning Could not load translation Some(\"" + file_.string() + "\")\n"; }

    test::TempDir dir_;
    fs::path file_ = dir_ / "de.json";
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> log_ = test::capturing_logger(lines_, "kestrino::service::tray");
    TrayTranslations translations_{[this] { return file_; }};
};

TEST_F(TrayTranslationsTest, FilesThatAreNotOneObjectOfStringsLeaveTheMenuInEnglish) {
    const std::vector<std::string> english(kLabels.begin(), kLabels.end());
    // A file counts as a whole or not at all: a usable "Quit" beside a number or null is discarded
    // too. Text after the object, a trailing comma, a comment and a byte that is not valid UTF-8
    // (\xff) are refused as well.
    const std::vector<std::optional<std::string>> bad{
        std::nullopt,
        "",
        "not json",
        R"(["Quit", "Beenden"])",
        R"("Beenden")",
        R"({"Quit": "Beenden", "Show view": 3})",
        R"({"Quit": "Beenden", "Show view": null})",
        R"({"Quit": {"text": "Beenden"}})",
        R"({"Quit": "Beenden"} x)",
        R"({"Quit": "Beenden"}{})",
        R"({"Quit": "Beenden",})",
        "{\"Quit\": \"Be\xff\"}",
        R"({"Quit": "Beenden"} // comment)",
    };
    for (const auto& content : bad) {
        // A good file first, so that a failed load must also drop what was there.
        put(R"({"Quit": "Beenden"})");
        translations_.load(*log_);
        ASSERT_EQ(translations_.translate("Quit"), "Beenden");

        lines_.str("");
        put(content);
        translations_.load(*log_);
        EXPECT_EQ(texts(), english) << content.value_or("<missing>");
        EXPECT_EQ(lines_.str(), warning()) << content.value_or("<missing>");
    }
}

TEST_F(TrayTranslationsTest, GoodFilesTranslateWhatTheyHaveAndTheRestStaysEnglish) {
    struct Case {
        std::string content;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases{
        {R"({"Show view": "Ansicht", "Show log window": "Protokollfenster", "Show log folder": "Protokollordner",
             "Quit": "Beenden"})",
         {"Ansicht", "Protokollfenster", "Protokollordner", "Beenden"}},
        {"{\"Quit\": \"Beenden\"}\n\t \r\n", {"Show view", "Show log window", "Show log folder", "Beenden"}},
        {R"({"Quit": "", "Show view": "Ansicht", "Other": "ignored"})",
         {"Ansicht", "Show log window", "Show log folder", "Quit"}},
        {R"({"quit": "Beenden", "Quit ": "Beenden"})", {"Show view", "Show log window", "Show log folder", "Quit"}},
        {"{}", {"Show view", "Show log window", "Show log folder", "Quit"}},
        {R"({"Quit": "\u9000\u51fa"})",
         {"Show view", "Show log window", "Show log folder", "\xe9\x80\x80\xe5\x87\xba"}},
    };
    for (const auto& c : cases) {
        put(c.content);
        translations_.load(*log_);
        // Also shows that loads do not merge: the third case sets "Show view" to "Ansicht", and
        // the fourth, which lacks that key, must give English again.
        EXPECT_EQ(texts(), c.texts) << c.content;
    }
    EXPECT_EQ(lines_.str(), "");
}

TEST_F(TrayTranslationsTest, EachLoadReadsTheFileOfTheLanguageCurrentThen) {
    std::ofstream{dir_ / "fr.json"} << R"({"Quit": "Quitter"})";
    std::ofstream{dir_ / "de.json"} << R"({"Quit": "Beenden"})";
    file_ = dir_ / "fr.json";
    translations_.load(*log_);
    EXPECT_EQ(translations_.translate("Quit"), "Quitter");
    file_ = dir_ / "de.json";
    translations_.load(*log_);
    EXPECT_EQ(translations_.translate("Quit"), "Beenden");
    // There is no es.json, so this load fails. "Quit" must be English afterwards, not the
    // "Beenden" of the load before.
    file_ = dir_ / "es.json";
    translations_.load(*log_);
    EXPECT_EQ(translations_.translate("Quit"), "Quit");
    // One warning for three loads, naming es.json, since file_ points there now.
    EXPECT_EQ(lines_.str(), warning());
}

TEST_F(TrayTranslationsTest, ThePathInTheWarningIsQuotedAndEscaped) {
    file_ = dir_ / "a\"b\\c" / "de.json";
    translations_.load(*log_);
    const std::string escaped = dir_.path().string() + "/a\\\"b\\\\c/de.json";
    EXPECT_EQ(lines_.str(), "warning Could not load translation Some(\"" + escaped + "\")\n");

    lines_.str("");
    // A path that is not valid UTF-8 cannot be shown as text, so the warning says None in place of
    // Some with a path.
    file_ = dir_ / "\xff" / "de.json";
    translations_.load(*log_);
    EXPECT_EQ(lines_.str(), "warning Could not load translation None\n");
}

TEST_F(TrayTranslationsTest, AFolderOrAHugeFileInThePlaceOfTheFileIsRefused) {
    fs::create_directory(file_);
    translations_.load(*log_);
    EXPECT_EQ(lines_.str(), warning());
    // The folder has to go before put() can create a file under the same name.
    fs::remove(file_);

    lines_.str("");
    // Well-formed JSON of 10 + 2097152 + 2 bytes, just over 2 MiB, so its size is the only ground
    // for refusing it.
    std::string huge = R"({"Quit": ")" + std::string(2 * 1024 * 1024, 'x') + R"("})";
    put(huge);
    translations_.load(*log_);
    EXPECT_EQ(translations_.translate("Quit"), "Quit");
    EXPECT_EQ(lines_.str(), warning());
}

TEST(ShippedTranslations, EveryLanguageTheSettingsAcceptHasAFileWithAllFourLabels) {
    const fs::path folder = KESTRINO_TRANSLATIONS_DIR;
    // Ties the settings to the shipped files: a language added to kLanguages fails here until its
    // file exists and has the four labels.
    for (const auto code : config::kLanguages) {
        const auto file = folder / (std::string{code} + ".json");
        std::ostringstream lines;
        auto log = test::capturing_logger(lines, "kestrino::service::tray");
        TrayTranslations translations{[&] { return file; }};
        translations.load(*log);
        EXPECT_EQ(lines.str(), "") << code;
        for (const auto& label : kLabels) {
            // A label missing from a file comes back unchanged, so the comparison below catches a
            // forgotten entry as well as an untranslated one.
            const auto text = translations.translate(label);
            // English translates to itself; every other language to a text of its own.
            EXPECT_EQ(text == label, code == "en") << code << ": " << label;
        }
    }
}

}  // namespace
}  // namespace kestrino::service::tray
