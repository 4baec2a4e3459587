/*
 * Reads the rows of upload_device into checked values and stamps a device's last exchange. Each
 * operation hands run_operation a function that takes a cached statement from the connection,
 * binds it and steps it. Rows pass through read_device, which throws SqlError naming the column
 * when a value does not fit, and the time columns go through parse_stored_time. The reading
 * queries use SELECT * while the columns are read by position, so the table's column order has to
 * match read_device.
 */
#include "service/db/upload_device.hpp"

#include "util/utf8.hpp"

#include <charconv>
#include <chrono>

namespace kestrino::service::db {

namespace {

// Reads a fixed number of digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    // Checked before any character is read, so a text that is too short yields nothing instead of
    // reading past its end.
    if (pos + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

std::optional<util::LocalDateTime> time_column(sqlite3_stmt* row, int col, const char* name) {
    // NULL is a valid value here and means no time; anything else that is not a readable time
    // throws.
    if (column_is_null(row, col)) return std::nullopt;
    auto text = column_text(row, col);
    auto parsed = text ? parse_stored_time(*text) : std::nullopt;
    if (!parsed) throw SqlError{std::string{"Invalid value in column '"} + name + "': not a date and time"};
    return parsed;
}

// Expects columns 0 to 4 to be article number, serial number, message count and the two times, in
// that order.
UploadDevice read_device(sqlite3_stmt* row) {
    UploadDevice device;
    auto article = column_text(row, 0);
    auto serial = column_text(row, 1);
    if (!article || !util::is_valid_utf8(*article))
        throw SqlError{"Invalid value in column 'article_number': not a UTF-8 text"};
    if (!serial || !util::is_valid_utf8(*serial))
        throw SqlError{"Invalid value in column 'serial_number': not a UTF-8 text"};
    auto count = column_int(row, 2);
    // The sign is checked before the cast below, which would turn -1 into the largest 64-bit
    // count.
    if (!count || *count < 0) throw SqlError{"Invalid value in column 'message_count': not an integer of 0 or more"};
    device.article_number = std::move(*article);
    device.serial_number = std::move(*serial);
    device.message_count = static_cast<std::uint64_t>(*count);
    device.last_image_received_by_kestrino = time_column(row, 3, "last_image_received_by_kestrino");
    device.last_data_exchanged_with_tesselo = time_column(row, 4, "last_data_exchanged_with_tesselo");
    return device;
}

std::vector<UploadDevice> read_all(Stmt& stmt) {
    // One bad row throws out of the loop, so the caller gets an error and no partial list.
    std::vector<UploadDevice> devices;
    while (stmt.step()) devices.push_back(read_device(stmt.get()));
    return devices;
}

}  // namespace

std::optional<util::LocalDateTime> parse_stored_time(std::string_view text) {
    using namespace std::chrono;
    // "YYYY-MM-DD" then " " or "T" then "HH:MM:SS".
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    // The digit checks come first for a reason: once the seconds at 17 and 18 were read, the text
    // has at least 19 characters and the separators can be indexed without a further length check.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        (text[10] != ' ' && text[10] != 'T') || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                              std::chrono::day{static_cast<unsigned>(*day)}};
    // date.ok() rejects days that the calendar lacks, such as 02-30 or month 13. A second of 60 is
    // let through and carries over: 23:59:60 becomes 00:00:00 of the next day.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

    std::size_t pos = 19;
    nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        const auto begin = pos;
        // The first digit counts 100,000,000 ns and each further one a tenth of that: ".25" gives
        // 200,000,000 + 50,000,000 ns, a quarter of a second. After the ninth digit the scale is
        // 0, so further digits are accepted but add nothing.
        std::int64_t scale = 100'000'000;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            fraction += nanoseconds{(text[pos] - '0') * scale};
            scale /= 10;
            ++pos;
        }
        // A point needs at least one digit after it.
        if (pos == begin) return std::nullopt;
    }
    seconds offset{0};
    if (pos < text.size()) {
        // Whatever follows the seconds has to be a complete offset that ends the text: "Z", or a
        // sign with hh:mm in exactly six characters. "+0200", "+02" and trailing blanks are all
        // refused.
        if (text[pos] == 'Z' && pos + 1 == text.size()) {
            pos = text.size();
        } else if ((text[pos] == '+' || text[pos] == '-') && pos + 6 == text.size() && text[pos + 3] == ':') {
            auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
            if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
            offset = hours{*oh} + minutes{*om};
            // The sign applies to hours and minutes together, so "-03:30" is -210 minutes.
            if (text[pos] == '-') offset = -offset;
            pos = text.size();
        } else {
            return std::nullopt;
        }
    }
    // Subtracting the offset gives UTC: 12:00:00 with "+02:00" is 10:00:00 UTC. Without an offset
    // the stored time already counts as UTC.
    const auto local = sys_days{date} + hours{*hour} + minutes{*minute} + seconds{*second} + fraction;
    return util::LocalDateTime::local(local - offset);
}

util::Result<std::optional<UploadDevice>> upload_device_get(Database& db, std::string_view article_number,
                                                            std::string_view serial_number) {
    return run_operation(db, "Failed to get upload device", [&](Connection& conn) -> std::optional<UploadDevice> {
        auto stmt = conn.cached(
            "SELECT * FROM upload_device WHERE article_number = :article_number AND serial_number = :serial_number;");
        stmt->bind(":article_number", article_number).bind(":serial_number", serial_number);
        // No row is a successful result without a device, distinct from the error that a failed
        // statement gives.
        if (!stmt->step()) return std::nullopt;
        return read_device(stmt->get());
    });
}

// Passes Access::read, which the other operations here leave at run_operation's default.
util::Result<std::vector<UploadDevice>> upload_device_get_all(Database& db) {
    return run_operation(
        db, "Failed to get all upload devices",
        [&](Connection& conn) {
            auto stmt = conn.cached("SELECT * FROM upload_device ORDER BY article_number, serial_number;");
            return read_all(*stmt);
        },
        Access::read);
}

util::Result<std::vector<UploadDevice>> upload_device_get_unsent(Database& db) {
    return run_operation(db, "Failed to get all upload devices with unsent messages", [&](Connection& conn) {
        auto stmt =
            conn.cached("SELECT * FROM upload_device WHERE message_count > 0 ORDER BY article_number, serial_number;");
        return read_all(*stmt);
    });
}

util::Result<void> upload_device_touch_exchange(Database& db, std::string_view article_number,
                                                std::string_view serial_number) {
    return run_operation(db, "Failed to update last data exchanged with Tesselo", [&](Connection& conn) {
        // A new row gets only its key and the stamp, the other columns taking the table's
        // defaults; an existing row keeps its count and its other time. ON CONFLICT needs a unique
        // key over exactly these two columns. CURRENT_TIMESTAMP is UTC as "YYYY-MM-DD HH:MM:SS",
        // the form that parse_stored_time reads back without an offset.
        auto stmt = conn.cached(
            "INSERT INTO upload_device (article_number, serial_number, last_data_exchanged_with_tesselo) "
            "VALUES (:article_number, :serial_number, CURRENT_TIMESTAMP) ON CONFLICT (article_number, serial_number) "
            "DO UPDATE SET last_data_exchanged_with_tesselo = CURRENT_TIMESTAMP;");
        stmt->bind(":article_number", article_number).bind(":serial_number", serial_number).run();
    });
}

}  // namespace kestrino::service::db
