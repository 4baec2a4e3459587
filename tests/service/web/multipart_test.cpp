/*
 * Feeds multipart bodies to FirstPartReader in pieces of several sizes and checks that step, name
 * and data come out the same wherever the cuts fall. A helper drives the reader until it returns
 * something other than need_more, gathering the data through a sink, and a table of bodies gives
 * the expected results. The header limit and the functions that take the boundary and the name out
 * of header values are checked apart.
 */
#include "service/web/multipart/multipart.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace kestrino::service::web::multipart {
namespace {

using Step = FirstPartReader::Step;

struct Read {
    Step step;
    std::string name;
    std::string data;
};

// Feeds `body` in pieces of `cut` bytes, then the end.
Read read(const std::string& body, std::size_t cut) {
    FirstPartReader reader{"XyZ"};
    Read out{Step::need_more, {}, {}};
    const auto sink = [&](std::string_view d) {
        out.data.append(d);
        return true;
    };
    // The end is a feed of its own with an empty piece: 5 bytes cut by 2 go in as 2, 2 and 1, then
    // at is 6 and end is true.
    for (std::size_t at = 0;; at += cut) {
        const bool end = at >= body.size();
        auto step = reader.feed(end ? std::string_view{} : std::string_view{body}.substr(at, cut), sink, end);
        // The reader stops at part_start so that the name can be read. The empty piece lets it go
        // on with bytes it already holds, which matters when one piece carries both headers and
        // data.
        while (step == Step::part_start) {
            out.name = reader.name();
            step = reader.feed({}, sink, end);
        }
        // At the end even need_more is returned as the result, or the loop would run on forever.
        if (step != Step::need_more || end) {
            out.step = step;
            return out;
        }
    }
}

TEST(FirstPartReader, ReadsTheFirstPartWhateverThePieces) {
    const std::string disposition = "Content-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n";
    struct Case {
        const char* what;
        std::string body;
        Read expected;
    };
    // In the plain case the data ends in "\r\n--X", the start of the delimiter "\r\n--XyZ". The
    // reader must hand those bytes on as data once the next byte rules the delimiter out.
    const Case cases[] = {
        {"plain", "--XyZ\r\n" + disposition + "Content-Type: application/zip\r\n\r\nPK\r\n--X\r\n--XyZ--\r\n",
         {Step::part_end, "file", "PK\r\n--X"}},
        {"preamble and padding", "junk\r\n--XyZ  \r\n" + disposition + "\r\nabc\r\n--XyZ\r\nrest",
         {Step::part_end, "file", "abc"}},
        {"empty part", "--XyZ\r\n" + disposition + "\r\n\r\n--XyZ--", {Step::part_end, "file", ""}},
        {"other name first", "--XyZ\r\nContent-Disposition: form-data; name=\"File\"\r\n\r\nx\r\n--XyZ--",
         {Step::part_end, "File", "x"}},
        {"no part", "--XyZ--\r\n", {Step::no_part, "", ""}},
        {"cut in the data", "--XyZ\r\n" + disposition + "\r\nabcdef", {Step::malformed, "file", "abc"}},
        {"wrong boundary", "--Other\r\n" + disposition + "\r\nabc\r\n--Other--", {Step::malformed, "", ""}},
        {"header without colon", "--XyZ\r\nbroken\r\n\r\nabc\r\n--XyZ--", {Step::malformed, "", ""}},
    };
    for (const auto& c : cases) {
        // A cut of 1 splits every delimiter and header between all its bytes, while body.size()
        // gives the whole body in one feed.
        for (std::size_t cut : {std::size_t{1}, std::size_t{2}, std::size_t{7}, c.body.size()}) {
            const auto got = read(c.body, cut);
            EXPECT_EQ(got.step, c.expected.step) << c.what << " cut " << cut;
            EXPECT_EQ(got.name, c.expected.name) << c.what << " cut " << cut;
            // Cut off data is only what was certainly data before the end.
            if (got.step == Step::part_end) {
                EXPECT_EQ(got.data, c.expected.data) << c.what << " cut " << cut;
            }
        }
    }
}

TEST(FirstPartReader, HeadersHaveALimit) {
    // The 10 letters over the limit come on top of "X-Long: ", so the header is too long whether
    // or not its name counts.
    const std::string body = "--XyZ\r\nX-Long: " + std::string(FirstPartReader::kHeaderLimit + 10, 'a');
    EXPECT_EQ(read(body, 4096).step, Step::malformed);
}

TEST(FormData, BoundaryAndName) {
    EXPECT_EQ(form_data_boundary("multipart/form-data; boundary=abc"), "abc");
    EXPECT_EQ(form_data_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\""), "a b");
    EXPECT_EQ(form_data_boundary("application/zip"), std::nullopt);
    EXPECT_EQ(form_data_boundary("multipart/form-data"), std::nullopt);
    EXPECT_EQ(form_data_boundary("multipart/form-data; boundary="), std::nullopt);
    // 71 letters are one more than the 70 a boundary may have by RFC 2046.
    EXPECT_EQ(form_data_boundary("multipart/form-data; boundary=" + std::string(71, 'b')), std::nullopt);
    EXPECT_EQ(form_data_name("form-data; name=\"file\"; filename=\"x\""), "file");
    EXPECT_EQ(form_data_name("attachment; name=\"file\""), std::nullopt);
    // A type of the same length differing in case at its end, ending where its buffer ends: the
    // comparison must not read past it (the address sanitizer sees an over-read).
    const std::string_view type = "forM-datA";
    // A heap block of exactly 9 bytes has no terminating zero after it, unlike the literal, so
    // reading a tenth byte leaves the allocation.
    const auto exact = std::make_unique<char[]>(type.size());
    std::copy(type.begin(), type.end(), exact.get());
    EXPECT_EQ(form_data_name(std::string_view{exact.get(), type.size()}), std::nullopt);
}

}  // namespace
}  // namespace kestrino::service::web::multipart
