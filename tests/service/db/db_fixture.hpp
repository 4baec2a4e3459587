#pragma once

#include "service/db/database.hpp"
#include "service/db/image_data.hpp"
#include "service/db/image_queries.hpp"
#include "service/db/page_counts.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"

#include <boost/uuid/uuid.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace kestrino::service::db::test {

// A current database in a fresh folder, with its log lines collected.
class DbTest : public testing::Test {
protected:
    DbTest() { db_ = std::make_shared<Database>(nullptr, db_migrate(path(), *log_).value()); }

    std::filesystem::path path() const { return dir_ / "db.sqlite3"; }

    // Runs SQL of the test's own on the connection.
    void exec(const std::string& sql) {
        db_->with_connection([&](Connection& conn) { conn.exec(sql); });
    }
    // The single integer that `sql` selects.
    std::int64_t scalar(const std::string& sql) {
        return db_->with_connection([&](Connection& conn) {
            auto stmt = conn.prepare(sql);
            Stmt query{conn.get(), stmt.get()};
            EXPECT_TRUE(query.step()) << sql;
            return sqlite3_column_int64(stmt.get(), 0);
        });
    }

    kestrino::test::TempDir dir_;
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::logger> log_ = kestrino::test::capturing_logger(log_text_, "db");
    std::shared_ptr<Database> db_;
};

inline boost::uuids::uuid uuid_of(std::uint8_t last) {
    boost::uuids::uuid id{};
    for (std::size_t i = 0; i < 16; ++i) id.data[i] = static_cast<std::uint8_t>(0xA0 + i);
    id.data[15] = last;
    return id;
}

// A record as image saving makes one.
inline ImageData sample_image(std::string article = "QRTX550", std::string serial = "60097", std::uint8_t n = 1) {
    ImageData image;
    image.uuid = uuid_of(n);
    image.camera_article_number = "CAM1";
    image.camera_serial_number = "100";
    image.uploader_article_number = std::move(article);
    image.uploader_serial_number = std::move(serial);
    image.uploader_user_defined_name = "Line \"3\"";
    image.target_dataset_id = uuid_of(0xEE);
    image.tags = {"good", "front"};
    image.width = 640;
    image.height = 480;
    image.channels = 3;
    image.data_format = 0;
    image.metadata = {{"lot", "42"}, {"shift", "night"}};
    return image;
}

// Adds readable image rows with the ids that `ids_sql` selects (one column named `value`).
inline void insert_ids(Database& db, const std::string& ids_sql) {
    db.with_connection([&](Connection& conn) {
        conn.exec("INSERT INTO image_data (id, uuid, camera_article_number, camera_serial_number, "
                  "uploader_article_number, uploader_serial_number, uploader_user_defined_name, target_dataset_id, "
                  "tags, width, height, channels, data_format, metadata) SELECT value, randomblob(16), 'C', '1', "
                  "'A', '1', 'n', randomblob(16), '[]', 1, 1, 1, 0, '[]' FROM (" + ids_sql + ")");
    });
}

// The ids that one statement selects, in its order.
inline std::vector<std::int64_t> select_ids(Database& db, const std::string& sql, std::int64_t offset = 0,
                                            std::int64_t limit = -1) {
    return db.with_connection([&](Connection& conn) {
        auto stmt = conn.prepare(sql);
        Stmt query{conn.get(), stmt.get()};
        if (sqlite3_bind_parameter_count(stmt.get()) > 0) query.bind(":offset", offset).bind(":limit", limit);
        std::vector<std::int64_t> ids;
        while (query.step()) ids.push_back(sqlite3_column_int64(stmt.get(), 0));
        return ids;
    });
}

// Checks that the kept counts equal the rows, and that pages at the ends, in the middle and on
// both sides of every boundary between id ranges equal what the plain statement answers.
inline void expect_pages_as_plain(Database& db) {
    const auto text = [&](const std::string& sql) {
        return db.with_connection([&](Connection& conn) {
            auto stmt = conn.prepare(sql);
            Stmt query{conn.get(), stmt.get()};
            std::string out;
            while (query.step()) out += *column_text_or_blob(stmt.get(), 0) + " ";
            return out;
        });
    };
    EXPECT_EQ(text("SELECT bucket || ':' || row_count FROM image_page_count ORDER BY bucket"),
              text("SELECT (id >> 12) || ':' || count(*) FROM image_data GROUP BY id >> 12 ORDER BY id >> 12"));

    const auto all = select_ids(db, "SELECT id FROM image_data ORDER BY id");
    const auto n = static_cast<std::int64_t>(all.size());
    std::vector<std::int64_t> offsets{0, 1, n / 3, n / 2, n - 51, n - 2, n - 1, n, n + 1, n + 100};
    for (std::size_t i = 1; i < all.size(); ++i) {
        if ((all[i] >> kPageCountBits) == (all[i - 1] >> kPageCountBits)) continue;
        const auto at = static_cast<std::int64_t>(i);
        offsets.insert(offsets.end(), {at - 2, at - 1, at, at + 1});
    }
    for (const auto offset : offsets) {
        if (offset < 0) continue;
        for (const std::int64_t limit : {0, 1, 3, 50}) {
            const auto page =
                image_data_select_page(db, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(limit)).value();
            std::vector<std::int64_t> got;
            for (const auto& row : page.rows) got.push_back(static_cast<std::int64_t>(row.id));
            // A negative id does not read: the page leaves its row out and reports it.
            auto plain = select_ids(db, "SELECT id FROM image_data ORDER BY id LIMIT :limit OFFSET :offset", offset,
                                    limit);
            const auto unreadable = std::erase_if(plain, [](std::int64_t id) { return id < 0; });
            EXPECT_EQ(page.total, all.size());
            EXPECT_EQ(got, plain) << "offset " << offset << " limit " << limit;
            EXPECT_EQ(page.skipped.count, unreadable) << "offset " << offset << " limit " << limit;
        }
    }
}

}  // namespace kestrino::service::db::test
