/*
 * Checks classify_entry_name against a table of archive names, each with the place it must be
 * sorted into and the path components it must leave. The rows treat "\" like "/" and resolve "."
 * and ".." step by step, so the verdict depends on where a name ends and on whether it climbs
 * above the archive's root on the way.
 */
#include "service/backup/entry_path.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrino::service::backup {
namespace {

using Parts = std::vector<std::string>;

TEST(ClassifyEntryName, PlacesImagesAndRefusesUnsafeNames) {
    struct Case {
        std::string name;
        EntryPlace place;
        // The path below "images/", without that folder itself; empty for every row that is not an
        // image.
        Parts parts;
    };
    // Depth decides the ".." rows: "images\sub\..\..\..\images\a.png" goes 1, 2, 1, 0, -1 and is
    // unsafe although it leads back into "images", while "images/../images/a.png" does not drop
    // below 0.
    const Case cases[] = {
        {"images/a.png", EntryPlace::image, {"a.png"}},
        {"images//./a.png", EntryPlace::image, {"a.png"}},
        {"./images/sub/a.png", EntryPlace::image, {"sub", "a.png"}},
        // Names written on Windows, and ".." that stays inside "images/"
        {"images\\a.png", EntryPlace::image, {"a.png"}},
        {"images\\sub/a.png", EntryPlace::image, {"sub", "a.png"}},
        {"images/sub/../a.png", EntryPlace::image, {"a.png"}},
        {"images\\sub\\..\\a.png", EntryPlace::image, {"a.png"}},
        {"images/../images/a.png", EntryPlace::image, {"a.png"}},
        {"other/../images/./a.png", EntryPlace::image, {"a.png"}},
        {"db.sqlite3", EntryPlace::other, {}},
        {"images/", EntryPlace::other, {}},
        {"images/noext", EntryPlace::other, {}},
        {"images/.hidden", EntryPlace::other, {}},
        {"other/a.png", EntryPlace::other, {}},
        {"images/../a.png", EntryPlace::other, {}},  // leaves "images/" but not the archive
        {"images/sub/..", EntryPlace::other, {}},
        {"", EntryPlace::unsafe, {}},
        {"/etc/a.png", EntryPlace::unsafe, {}},
        {"\\images\\a.png", EntryPlace::unsafe, {}},
        {"\\\\server\\share\\images\\a.png", EntryPlace::unsafe, {}},
        {"../a.png", EntryPlace::unsafe, {}},
        {"..\\a.png", EntryPlace::unsafe, {}},
        {"images/../../a.png", EntryPlace::unsafe, {}},
        {"images\\sub\\..\\..\\..\\images\\a.png", EntryPlace::unsafe, {}},
        {"C:/images/a.png", EntryPlace::unsafe, {}},
        {"C:\\images\\a.png", EntryPlace::unsafe, {}},
        {"c:a.png", EntryPlace::unsafe, {}},
        {std::string{"images/a\0.png", 13}, EntryPlace::unsafe, {}},
        {"images/a\n.png", EntryPlace::unsafe, {}},
    };
    for (const auto& c : cases) {
        const auto got = classify_entry_name(c.name);
        // PrintToString escapes the NUL and the newline, so a failure shows the complete name.
        EXPECT_EQ(got.place, c.place) << testing::PrintToString(c.name);
        EXPECT_EQ(got.components, c.parts) << testing::PrintToString(c.name);
    }
}

}  // namespace
}  // namespace kestrino::service::backup
