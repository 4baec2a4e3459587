#include "service/db/page_counts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

namespace kestrino::service::db {

namespace {

// Each statement as SQLite keeps it in sqlite_schema, so that what a file holds can be compared
// with it. The delete trigger drops a range's row with its last image: ids only grow, so the
// ranges that once held images would otherwise pile up in front of every page.
struct SchemaObject {
    const char* type;
    const char* name;
    const char* sql;
};
constexpr std::array<SchemaObject, 4> kObjects{{
    {"table", "image_page_count",
     "CREATE TABLE image_page_count (bucket INTEGER PRIMARY KEY, row_count INTEGER NOT NULL)"},
    {"trigger", "image_page_count_on_insert",
     "CREATE TRIGGER image_page_count_on_insert AFTER INSERT ON image_data FOR EACH ROW BEGIN\n"
     "    INSERT INTO image_page_count (bucket, row_count) VALUES (NEW.id >> 12, 1)\n"
     "    ON CONFLICT (bucket) DO UPDATE SET row_count = row_count + 1;\n"
     "END"},
    {"trigger", "image_page_count_on_delete",
     "CREATE TRIGGER image_page_count_on_delete AFTER DELETE ON image_data FOR EACH ROW BEGIN\n"
     "    DELETE FROM image_page_count WHERE bucket = OLD.id >> 12 AND row_count <= 1;\n"
     "    UPDATE image_page_count SET row_count = row_count - 1 WHERE bucket = OLD.id >> 12;\n"
     "END"},
    {"trigger", "image_page_count_on_update",
     "CREATE TRIGGER image_page_count_on_update AFTER UPDATE OF id ON image_data FOR EACH ROW\n"
     "WHEN OLD.id >> 12 != NEW.id >> 12 BEGIN\n"
     "    DELETE FROM image_page_count WHERE bucket = OLD.id >> 12 AND row_count <= 1;\n"
     "    UPDATE image_page_count SET row_count = row_count - 1 WHERE bucket = OLD.id >> 12;\n"
     "    INSERT INTO image_page_count (bucket, row_count) VALUES (NEW.id >> 12, 1)\n"
     "    ON CONFLICT (bucket) DO UPDATE SET row_count = row_count + 1;\n"
     "END"},
}};

// Counts the rows range by range along the narrow id index, from one range that holds rows to
// the next (6 times as fast as grouping a million rows, which sorts them). The last id of a range
// is its first one with the low bits set, which no 64-bit id overflows.
constexpr const char* kCountRows = R"sql(
INSERT INTO image_page_count (bucket, row_count)
WITH RECURSIVE ranges (bucket) AS (
    SELECT (SELECT min(id) FROM image_data) >> 12
    UNION ALL
    SELECT (SELECT min(id) FROM image_data WHERE id > ((bucket << 12) | 4095)) >> 12 FROM ranges
    WHERE bucket IS NOT NULL
)
SELECT bucket, (SELECT count(*) FROM image_data INDEXED BY idx_image_data_id
                WHERE id BETWEEN bucket << 12 AND (bucket << 12) | 4095)
FROM ranges WHERE bucket IS NOT NULL;
)sql";

// The objects of those names that the file holds, by type, name and statement.
struct Found {
    std::string type, name, sql;
};
std::vector<Found> page_count_objects(Connection& conn) {
    auto stmt = conn.cached(
        "SELECT type, name, sql FROM sqlite_schema WHERE name IN ('image_page_count', 'image_page_count_on_insert', "
        "'image_page_count_on_delete', 'image_page_count_on_update')");
    std::vector<Found> found;
    while (stmt->step()) {
        found.push_back({column_text(stmt->get(), 0).value_or(""), column_text(stmt->get(), 1).value_or(""),
                         column_text(stmt->get(), 2).value_or("")});
    }
    return found;
}

bool all_as_made(const std::vector<Found>& found) {
    if (found.size() != kObjects.size()) return false;
    return std::all_of(found.begin(), found.end(), [](const Found& f) {
        return std::any_of(kObjects.begin(), kObjects.end(), [&](const SchemaObject& o) {
            return f.type == o.type && f.name == o.name && f.sql == o.sql;
        });
    });
}

// Whether the counts add up to the rows. A row replaced by an INSERT OR REPLACE (which no hub
// writes) leaves them one too high, as SQLite runs no delete trigger for it.
bool total_agrees(Connection& conn) {
    auto stmt = conn.cached(
        "SELECT (SELECT count(*) FROM image_data) = (SELECT coalesce(sum(row_count), 0) FROM image_page_count)");
    return stmt->step() && sqlite3_column_int64(stmt->get(), 0) == 1;
}

}  // namespace

void page_counts_ensure(Connection& conn) {
    static_assert(kPageCountBits == 12, "the statements above shift by 12");
    const auto found = page_count_objects(conn);
    if (all_as_made(found) && total_agrees(conn)) return;
    // Whatever holds the names goes, by its own type, and everything is made and counted anew.
    std::string script = "BEGIN IMMEDIATE;";
    for (const auto& object : found) {
        if (object.type == "table" || object.type == "view" || object.type == "trigger" || object.type == "index")
            script += fmt::format(" DROP {} IF EXISTS \"{}\";", object.type, object.name);
    }
    script += fmt::format(" {};", kObjects[0].sql);
    script += kCountRows;
    for (const auto& object : std::span{kObjects}.subspan(1)) script += fmt::format(" {};", object.sql);
    script += " COMMIT;";
    conn.exec(script);
}

}  // namespace kestrino::service::db
