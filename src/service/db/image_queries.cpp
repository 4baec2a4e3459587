/*
 * Runs the SQL operations on `image_data`: insert, the upload selection, the paged list, status
 * changes and several deletions. Each hands a lambda to run_operation with its own failure
 * message; inside, a failure is thrown as SqlError and comes back to the caller as an error
 * result. Rows are decoded by the column readers of image_data.cpp, and a row that does not decode
 * is either set apart with its id, left out, or made to fail the whole operation, depending on the
 * function. Operations that need several reads of one state, or that read back what they delete,
 * open a transaction themselves and commit as their last step.
 */
#include "service/db/image_queries.hpp"

#include "service/db/page_counts.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <optional>

namespace kestrino::service::db {

namespace {

// SQLite integers are signed 64-bit, so larger unsigned inputs must be caught before the cast,
// which would make them negative.
constexpr auto kMaxInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// The ranges of ids that 64-bit ids fall into.
constexpr std::int64_t kMinBucket = std::numeric_limits<std::int64_t>::min() >> kPageCountBits;
// A range number is the id shifted right by kPageCountBits. The shift keeps the sign, so negative
// ids fall into negative ranges and both limits are needed.
constexpr std::int64_t kMaxBucket = std::numeric_limits<std::int64_t>::max() >> kPageCountBits;

// The span looks into `id` itself, so the uuid must outlive its use.
std::span<const std::uint8_t> uuid_bytes(const boost::uuids::uuid& id) { return {id.begin(), id.end()}; }

// The rows a "RETURNING id, uuid, data_format" deletion returns.
DeletedImages read_deleted(Stmt& stmt) {
    DeletedImages deleted;
    // Goes on past a row it cannot decode, so that deletion still stands and the row is counted in
    // `unnamed`. If both columns are bad, the uuid is the one reported.
    while (stmt.step()) {
        const auto id = sqlite3_column_int64(stmt.get(), 0);
        auto uuid = uuid_from_column(stmt.get(), 1);
        auto format = data_format_from_column(stmt.get(), 2);
        if (!uuid) {
            deleted.unnamed.add(id, "Invalid value in column 'uuid': not a 16-byte BLOB");
        } else if (!format) {
            deleted.unnamed.add(id, "Invalid value in column 'data_format': not an integer from -128 to 255");
        } else {
            deleted.files.push_back({*uuid, *format});
        }
    }
    return deleted;
}

// For ids 3 and 8 the text is [3,8]. An empty span gives [], from which json_each yields no rows,
// so a statement using it changes nothing.
std::string ids_json(std::span<const std::uint64_t> ids) { return nlohmann::json(ids).dump(); }

}  // namespace

// Makes sense only once `rows.count` is above 0; before that, the id and error are just their
// defaults.
std::string unreadable_rows_text(const UnreadableRows& rows) {
    return fmt::format("Skipped {} unreadable image rows, the first is row {}: {}", rows.count, rows.first_id,
                       rows.first_error);
}

util::Result<void> image_data_insert(Database& db, const ImageData& image) {
    // Both texts are locals of the function, not of the lambda, so they stay alive until the
    // statement has run.
    const auto tags = tags_to_text(image.tags);
    const auto metadata = metadata_to_text(image.metadata);
    return run_operation(db, "Failed to insert image data", [&](Connection& conn) {
        auto stmt = conn.prepare(
            "INSERT INTO image_data (uuid, camera_article_number, camera_serial_number, uploader_article_number, "
            "uploader_serial_number, uploader_user_defined_name, target_dataset_id, tags, width, height, channels, "
            "data_format, metadata) VALUES (:uuid, :camera_article_number, :camera_serial_number, "
            ":uploader_article_number, :uploader_serial_number, :uploader_user_defined_name, :target_dataset_id, "
            ":tags, :width, :height, :channels, :data_format, :metadata);");
        // The Stmt works on the raw handle that `stmt` holds, so `stmt` has to outlive this chain.
        // The numbers are widened to 64 bits without a change of value, so format 200 is stored as
        // 200 and not as -56.
        Stmt{conn.get(), stmt.get()}
            .bind_blob(":uuid", uuid_bytes(image.uuid))
            .bind(":camera_article_number", image.camera_article_number)
            .bind(":camera_serial_number", image.camera_serial_number)
            .bind(":uploader_article_number", image.uploader_article_number)
            .bind(":uploader_serial_number", image.uploader_serial_number)
            .bind(":uploader_user_defined_name", image.uploader_user_defined_name)
            .bind_blob(":target_dataset_id", uuid_bytes(image.target_dataset_id))
            .bind(":tags", tags)
            .bind(":width", std::int64_t{image.width})
            .bind(":height", std::int64_t{image.height})
            .bind(":channels", std::int64_t{image.channels})
            .bind(":data_format", std::int64_t{image.data_format})
            .bind(":metadata", metadata)
            .run();
    });
}

util::Result<UploadRows> image_data_select_for_upload(Database& db, std::span<const UploaderKey> devices,
                                                      std::uint64_t start, std::uint64_t limit) {
    // The device set travels as one bound JSON array of [article, serial] pairs.
    auto set = nlohmann::json::array();
    // Two devices become [["A1","S1"],["A2","S2"]], which the query unpacks into rows of two
    // columns. The pair is compared as a whole, so an image from A1 with serial S2 does not match.
    // No devices give [], and no image is selected.
    for (const auto& key : devices) set.push_back({key.article_number, key.serial_number});
    const auto set_text = set.dump();
    return run_operation(db, "Failed to query image data", [&](Connection& conn) {
        UploadRows selected;
        // Cast to signed, such a start would turn negative and the query would begin at the lowest
        // ids.
        if (start > kMaxInt) return selected;  // no row has such an id
        // The literal 0 is ImageDataStatus::Ready and must follow the enum.
        auto stmt = conn.cached(
            "SELECT * FROM image_data WHERE id >= :start AND status = 0 "
            "AND (uploader_article_number, uploader_serial_number) IN "
            "(SELECT json_extract(value, '$[0]'), json_extract(value, '$[1]') FROM json_each(:devices)) "
            "ORDER BY id LIMIT :limit");
        // The limit is capped because SQLite takes a negative LIMIT as no limit at all.
        stmt->bind(":start", static_cast<std::int64_t>(start))
            .bind(":devices", set_text)
            .bind(":limit", static_cast<std::int64_t>(std::min(limit, kMaxInt)));
        while (stmt->step()) {
            auto image = image_data_from_row(stmt->get());
            if (image) {
                selected.rows.push_back(std::move(*image));
            } else {
                // The id is read straight from column 0, as no ImageData exists for this row. With
                // limit 3 and ids 4, 5 and 6, where 5 is bad, `rows` gets 4 and 6 and `unreadable`
                // gets 5.
                selected.unreadable.push_back({sqlite3_column_int64(stmt->get(), 0), image.error().message()});
            }
        }
        return selected;
    });
}

util::Result<ImagePage> image_data_select_page(Database& db, std::uint64_t offset, std::uint64_t limit) {
    return run_operation(db, "Failed to failed to select image data", [&](Connection& conn) {
        // Both range checks come before BEGIN, so a bad argument leaves no transaction to undo.
        if (offset > kMaxInt) throw SqlError{"offset out of range for a 64-bit integer", util::ErrorKind::invalid_input};
        if (limit > kMaxInt) throw SqlError{"limit out of range for a 64-bit integer", util::ErrorKind::invalid_input};
        try {
            // Counts, seek and page are three queries; one transaction makes them see the same
            // state, so the total and the rows agree.
            conn.exec("BEGIN DEFERRED");
        } catch (const SqlError&) {
            throw SqlError{"Failed to start transaction"};
        }
        ImagePage page;
        // The total and the id range that holds the row at `offset` come from the counts per
        // range of ids (a few hundred rows for a million images); the row is then found by
        // skipping within that one range along the narrow id index. The page starts at its id, as
        // LIMIT offset would.
        std::optional<std::int64_t> bucket;
        // How many rows of the chosen range come before the page.
        std::uint64_t skip = 0;
        {
            // The order matters: the running total equals the number of rows in lower ranges only
            // if the ranges come in ascending order.
            auto counts = conn.cached("SELECT bucket, row_count FROM image_page_count ORDER BY bucket");
            while (counts->step()) {
                const auto rows = sqlite3_column_int64(counts->get(), 1);
                const auto range = sqlite3_column_int64(counts->get(), 0);
                // The limits on `range` also keep the multiplication for :low below from
                // overflowing.
                if (rows <= 0 || range < kMinBucket || range > kMaxBucket)
                    throw SqlError{"image row counts are damaged"};
                // With counts 100, 120 and 90 and offset 250, the totals before each range are 0,
                // 100 and 220. The third is the first where 250 is below the sum, 310, so `skip`
                // is 30. The loop still runs to the end to complete the total.
                if (!bucket && offset < page.total + static_cast<std::uint64_t>(rows)) {
                    bucket = range;
                    skip = offset - page.total;
                }
                page.total += static_cast<std::uint64_t>(rows);
            }
        }
        // An offset at or past the total leaves `bucket` empty; the result is then a page without
        // rows but with the right total.
        if (limit > 0 && bucket) {
            auto seek = conn.cached(
                "SELECT id FROM image_data INDEXED BY idx_image_data_id WHERE id >= :low ORDER BY id LIMIT 1 "
                "OFFSET :skip");
            // The product is the lowest id the range can hold, whether or not a row has it.
            seek->bind(":low", *bucket * (std::int64_t{1} << kPageCountBits))
                .bind(":skip", static_cast<std::int64_t>(skip));
            // A row beyond the range means counts that disagree with the rows: no page rather
            // than a wrong one.
            if (!seek->step() || (sqlite3_column_int64(seek->get(), 0) >> kPageCountBits) != *bucket)
                throw SqlError{"image row counts disagree with the rows"};
            const auto first_id = sqlite3_column_int64(seek->get(), 0);
            auto rows = conn.cached("SELECT * FROM image_data WHERE id >= :first ORDER BY id LIMIT :limit;");
            // Starting from an id rather than an offset, this query does not step over the rows
            // before the page.
            rows->bind(":first", first_id).bind(":limit", static_cast<std::int64_t>(limit));
            while (rows->step()) {
                auto image = image_data_from_row(rows->get());
                if (image) {
                    page.rows.push_back(std::move(*image));
                } else {
                    // A bad row uses up one place of the limit, so a page of 50 with one such row
                    // returns 49, and the following pages do not shift.
                    page.skipped.add(sqlite3_column_int64(rows->get(), 0), image.error().message());
                }
            }
        }
        try {
            conn.exec("COMMIT");
        } catch (const SqlError&) {
            throw SqlError{"Failed to commit transaction"};
        }
        return page;
    });
}

util::Result<DeletedImages> image_data_delete_all(Database& db) {
    return run_operation(db, "Failed to delete image data", [&](Connection& conn) {
        // In a transaction: a failure while the returned rows are read must not leave rows
        // deleted whose files then stay behind unnamed.
        conn.exec("BEGIN IMMEDIATE");
        // Declared outside the block so that it outlives the statement. The block drops the
        // statement before COMMIT, which SQLite refuses while a writing statement is in progress.
        DeletedImages deleted;
        {
            auto stmt = conn.cached("DELETE FROM image_data RETURNING id, uuid, data_format;");
            deleted = read_deleted(*stmt);
        }
        conn.exec("COMMIT");
        return deleted;
    });
}

util::Result<std::vector<ImageFileKey>> image_data_select_files(Database& db) {
    return run_operation(db, "Failed to query image files", [&](Connection& conn) {
        std::vector<ImageFileKey> files;
        // The id is not selected, so the uuid is column 0 and the format column 1, one less than
        // in read_deleted.
        auto stmt = conn.cached("SELECT uuid, data_format FROM image_data");
        while (stmt->step()) {
            auto uuid = uuid_from_column(stmt->get(), 0);
            auto format = data_format_from_column(stmt->get(), 1);
            if (uuid && format) files.push_back({*uuid, *format});
        }
        return files;
    });
}

util::Result<void> image_data_update_status(Database& db, std::span<const std::uint64_t> ids, ImageDataStatus status) {
    const auto list = ids_json(ids);
    // Ready here asks for removal, so this function does not write status 0 to a row. Unlike the
    // other deletions, it returns no file keys.
    if (status == ImageDataStatus::Ready) {
        return run_operation(db, "Failed to delete image data", [&](Connection& conn) {
            // A single statement takes effect wholly or not at all, so no explicit transaction is
            // opened. An id listed twice does no harm, as IN only tests membership.
            auto stmt = conn.cached("DELETE FROM image_data WHERE id IN (SELECT value FROM json_each(:ids));");
            stmt->bind(":ids", list).run();
        });
    }
    return run_operation(db, "Failed to soft-delete image data", [&](Connection& conn) {
        auto stmt =
            conn.cached("UPDATE image_data SET status = :status WHERE id IN (SELECT value FROM json_each(:ids));");
        stmt->bind(":status", static_cast<std::int64_t>(status)).bind(":ids", list).run();
    });
}

util::Result<DeletedImages> image_data_delete_by_device(Database& db, std::string_view article_number,
                                                        std::string_view serial_number) {
    return run_operation(db, "Failed to delete image data", [&](Connection& conn) {
        // IMMEDIATE takes the write lock at once, so a competing writer shows up here and not
        // halfway through.
        conn.exec("BEGIN IMMEDIATE");
        DeletedImages deleted;
        {
            // Rows of the device with status Deleted or Uploaded stay in the table.
            auto stmt = conn.cached(
                "DELETE FROM image_data WHERE status = :status AND uploader_article_number = :article_number AND "
                "uploader_serial_number = :serial_number RETURNING id, uuid, data_format;");
            stmt->bind(":status", static_cast<std::int64_t>(ImageDataStatus::Ready))
                .bind(":article_number", article_number)
                .bind(":serial_number", serial_number);
            // Drains the statement fully; no matching rows give an empty result, not an error.
            deleted = read_deleted(*stmt);
        }
        conn.exec("COMMIT");
        return deleted;
    });
}

util::Result<std::vector<ImageFileKey>> image_data_delete_up_to(Database& db, std::int64_t max_id) {
    return run_operation(db, "Failed to delete image data", [&](Connection& conn) {
        // One transaction: a returned row that does not read must not leave rows deleted whose
        // files then stay behind unnamed.
        conn.exec("BEGIN IMMEDIATE");
        // Holds keys alone, with no place for unreadable rows, which is why the loop below does
        // not use read_deleted.
        std::vector<ImageFileKey> deleted;
        {
            auto stmt = conn.cached("DELETE FROM image_data WHERE id <= :max_id RETURNING uuid, data_format;");
            stmt->bind(":max_id", max_id);
            while (stmt->step()) {
                auto uuid = uuid_from_column(stmt->get(), 0);
                // Throwing skips the COMMIT, so the rollback brings back all rows of this call,
                // including those already read into `deleted`.
                if (!uuid) throw SqlError{"Invalid value in column 'uuid'"};
                auto format = data_format_from_column(stmt->get(), 1);
                if (!format) throw SqlError{"Invalid value in column 'data_format'"};
                deleted.push_back({*uuid, *format});
            }
        }
        conn.exec("COMMIT");
        return deleted;
    });
}

}  // namespace kestrino::service::db
