#pragma once

#include "service/db/sqlite.hpp"

#include <cstdint>

// How many image rows each range of ids holds, kept by the database itself, so that the image
// list finds the row at any offset by adding up a few hundred counts and then skipping within one
// range, instead of skipping every row before it.
namespace kestrino::service::db {

// The table of counts: one row per range of 2^kPageCountBits ids that holds image rows (bucket =
// id >> kPageCountBits, SQLite's shift, which rounds down also for negative ids), with their
// number. Triggers on image_data keep it exact in the transaction of every insert, delete and id
// change, whichever hub or tool writes the file (but for a row that INSERT OR REPLACE replaces). The table, its triggers and the width are fixed
// together: a different width needs a different table name.
inline constexpr const char* kPageCountTable = "image_page_count";
inline constexpr int kPageCountBits = 12;

// Makes the table and its triggers where any of them is missing or not as this hub makes them (a
// database from before them, one whose triggers were dropped), or where the counts do not add up
// to the rows, counting the rows there are, in one transaction. The counts derive from image_data
// alone: they are not part of the versioned schema, so an older hub still opens the file and
// ignores them (its writes still run the triggers), and an import copies image rows only, the
// triggers counting them. Throws SqlError.
void page_counts_ensure(Connection& conn);

}  // namespace kestrino::service::db
