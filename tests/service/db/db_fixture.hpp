#pragma once

#include "service/db/database.hpp"
#include "service/db/image_data.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"

#include <boost/uuid/uuid.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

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

}  // namespace kestrino::service::db::test
