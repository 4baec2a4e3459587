/*
 * Parses several spellings of one UUID and prints each result back, so the accepted forms must
 * agree on the value and not merely parse. Near misses of those forms must give no value.
 */
#include "util/uuid_text.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <string_view>

namespace kestrino::util {
namespace {

// The one reader of UUID texts, used for device messages, file names, cloud records, query
// fields and discovery replies alike.
TEST(ParseUuid, ReadsTheStandardFormsAndNothingElse) {
    // Boost's to_string writes lowercase with hyphens, so upper-case, bare, braced and URN inputs
    // all compare against this text.
    const std::string_view canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const std::string_view form :
         {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
          "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
          "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8", "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        const auto id = parse_uuid(form);
        // Stops the test here on a failed parse, because the next line dereferences the result.
        ASSERT_TRUE(id) << form;
        EXPECT_EQ(boost::uuids::to_string(*id), canonical) << form;
    }
    // Braces and the URN prefix each need the hyphenated form and don't combine; 31 digits, a
    // hyphen replaced by 0, or a space at either end also fails.
    for (const std::string_view bad :
         {"", "67e55044", "67e55044-10b1-426f-9247-bb680e5fe0cg", "67e55044010b1-426f-9247-bb680e5fe0c8",
          "67e5504410b1426f9247bb680e5fe0c", "67e55044-10b1-426f-9247-bb680e5fe0c8a",
          "{67e5504410b1426f9247bb680e5fe0c8}", "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
          "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}", "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
          " 67e55044-10b1-426f-9247-bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c8 "}) {
        EXPECT_FALSE(parse_uuid(bad)) << bad;
    }
}

}  // namespace
}  // namespace kestrino::util
