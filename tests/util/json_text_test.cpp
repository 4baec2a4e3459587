#include "util/json_text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace kestrino::util {
namespace {

// Texts written by hand must read back as the library writes them: every ASCII byte, alone and
// between others, escaped exactly as the library's dump does.
TEST(AppendJsonString, WritesEveryAsciiByteAsTheLibraryDoes) {
    std::string all;
    for (int c = 0; c < 0x80; ++c) {
        const std::string one(1, static_cast<char>(c));
        std::string out;
        append_json_string(out, one);
        EXPECT_EQ(out, nlohmann::json(one).dump()) << "byte " << c;
        all += one;
    }
    std::string out = "x";
    append_json_string(out, all);
    EXPECT_EQ(out, "x" + nlohmann::json(all).dump());
    out.clear();
    append_json_string(out, "gr\xC3\xBC\xC3\x9F");
    EXPECT_EQ(out, "\"gr\xC3\xBC\xC3\x9F\"");
}

}  // namespace
}  // namespace kestrino::util
