#pragma once

#include "service/db/database.hpp"
#include "service/db/image_data.hpp"

#include <boost/uuid/uuid.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kestrino::service::db {

// A device as the image rows name their uploader.
struct UploaderKey {
    std::string article_number;
    std::string serial_number;
    friend bool operator==(const UploaderKey&, const UploaderKey&) = default;
};

// What names a row's image file: image_file_path(uuid, data_format).
struct ImageFileKey {
    boost::uuids::uuid uuid{};
    std::uint8_t data_format = 0;
    friend bool operator==(const ImageFileKey&, const ImageFileKey&) = default;
};

// Rows that an operation met and could not read: how many, and the first of them.
struct UnreadableRows {
    std::uint64_t count = 0;
    std::int64_t first_id = 0;
    std::string first_error;

    void add(std::int64_t id, std::string error) {
        if (count++ == 0) {
            first_id = id;
            first_error = std::move(error);
        }
    }
};

// The one WARN text for skipped rows: "Skipped {count} unreadable image rows, the first is row
// {id}: {error}".
std::string unreadable_rows_text(const UnreadableRows& rows);

// A row that an operation met and could not read, and why.
struct UnreadableRow {
    std::int64_t id = 0;
    std::string error;
    friend bool operator==(const UnreadableRow&, const UnreadableRow&) = default;
};

// The rows an upload pass selected: those that read, in id order, and those that did not (they
// still count towards the limit).
struct UploadRows {
    std::vector<ImageData> rows;
    std::vector<UnreadableRow> unreadable;
};

// One page of the image list and the number of all rows, read from one state of the table. A row
// that does not read is left out of the page (it still counts in the total) and reported.
struct ImagePage {
    std::vector<ImageData> rows;
    std::uint64_t total = 0;
    UnreadableRows skipped;
};

// What a deletion removed: the files of its rows, and the deleted rows whose file it cannot name
// (a uuid or data format that does not read).
struct DeletedImages {
    std::vector<ImageFileKey> files;
    UnreadableRows unnamed;
};

// The operations on `image_data`. Blocking; each holds the database lock for its whole run. A
// failure is an error with the operation's message ("Failed to insert image data", ...) over the
// cause, of kind io (SQLite, or a stored value that does not read), returned after the lock is
// released and any open transaction rolled back. Outside text (device keys) and numbers are always
// bound as parameters, never written into the statement text.

// Inserts a row (its id and status are not used: the row gets the next id and Ready).
[[nodiscard]] util::Result<void> image_data_insert(Database& db, const ImageData& image);

// Up to `limit` Ready rows with id >= `start` uploaded by one of `devices`, in id order. A row
// that does not read is set apart rather than failing the whole selection, so that one bad row
// cannot stop the upload of the others.
[[nodiscard]] util::Result<UploadRows> image_data_select_for_upload(Database& db, std::span<const UploaderKey> devices,
                                                                    std::uint64_t start, std::uint64_t limit);

// Rows `offset` .. `offset + limit` in id order and the count of all rows. An offset or limit above
// the largest signed 64-bit integer fails.
[[nodiscard]] util::Result<ImagePage> image_data_select_page(Database& db, std::uint64_t offset, std::uint64_t limit);

// Deletes every row; returns what the deleted rows named.
[[nodiscard]] util::Result<DeletedImages> image_data_delete_all(Database& db);

// The file of every row, in no particular order; a row whose uuid or data format does not read
// names no file and is left out.
[[nodiscard]] util::Result<std::vector<ImageFileKey>> image_data_select_files(Database& db);

// Ready deletes the rows; any other status is set on them. Ids that name no row are passed over.
[[nodiscard]] util::Result<void> image_data_update_status(Database& db, std::span<const std::uint64_t> ids,
                                                          ImageDataStatus status);

// Deletes the device's Ready rows; returns what the deleted rows named.
[[nodiscard]] util::Result<DeletedImages> image_data_delete_by_device(Database& db, std::string_view article_number,
                                                                      std::string_view serial_number);

// Deletes every row whose id is at most `max_id`; returns the files they named. A deleted row whose
// uuid or data format does not read fails the whole deletion ("Invalid value in column 'uuid'").
[[nodiscard]] util::Result<std::vector<ImageFileKey>> image_data_delete_up_to(Database& db, std::int64_t max_id);

}  // namespace kestrino::service::db
