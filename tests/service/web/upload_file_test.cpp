#include "service/web/routes/upload_file.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace kestrino::service::web::routes {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kWriteSize = 64;  // the buffers hold 80 bytes
const std::string kBoundary = "b0undary";
const std::string kPartHead = "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n\r\n";
const std::string kPartEnd = "\r\n--b0undary--\r\n";

// A body that arrives in reads of the given sizes (the last one repeated), each also bounded by the
// room the reader offers; a read error once `fail_at` bytes have been read.
class ScriptedBody final : public BodyStream {
public:
    ScriptedBody(std::string body, std::vector<std::size_t> reads, std::size_t fail_at = std::string::npos)
        : body_{std::move(body)}, reads_{std::move(reads)}, fail_at_{fail_at} {}

    asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(std::span<char> into) override {
        if (at_ >= fail_at_) co_return std::pair{boost::system::error_code{asio::error::connection_reset}, std::size_t{0}};
        const auto script = reads_[std::min(next_++, reads_.size() - 1)];
        const auto n = std::min({script, into.size(), body_.size() - at_, fail_at_ - at_});
        std::memcpy(into.data(), body_.data() + at_, n);
        at_ += n;
        co_return std::pair{boost::system::error_code{}, n};
    }

private:
    std::string body_;
    std::vector<std::size_t> reads_;
    std::size_t fail_at_;
    std::size_t at_ = 0;
    std::size_t next_ = 0;
};

class UploadFileTest : public testing::Test {
protected:
    // Stores the body's file part; the file's content, or the error's message.
    std::string store(ScriptedBody body) {
        const auto target = dir_ / "upload.zip";
        auto done = asio::co_spawn(io_, stream_field_to_file(pool_, body, kBoundary, target, kWriteSize),
                                   asio::use_future);
        io_.restart();
        io_.run();
        auto result = done.get();
        if (!result) return "error: " + result.error().message();
        return test::read_file(target);
    }

    // Part data with bytes that begin the delimiter without completing it.
    static std::string data_of(std::size_t size) {
        const std::string pattern = "PK\x03\x04\r\n--b0undar\r\n-\r\r\n--b0undarx";
        std::string data;
        while (data.size() < size) data += pattern;
        data.resize(size);
        return data;
    }

    asio::io_context io_;
    asio::thread_pool pool_{1};
    test::TempDir dir_;
};

TEST_F(UploadFileTest, TheDelimiterMaySplitBetweenTwoReadsAnywhere) {
    const auto data = data_of(150);
    const auto body = kPartHead + data + kPartEnd;
    for (std::size_t first = 1; first < body.size(); ++first) {
        EXPECT_EQ(store(ScriptedBody{body, {first, body.size()}}), data) << "first read " << first;
    }
}

// Data of every length around the buffers' edges, read in pieces that fall on every offset of the
// delimiter, that fill a buffer exactly or take all at once.
TEST_F(UploadFileTest, TheDataIsStoredWhereverItsEndFallsInTheBuffers) {
    for (std::size_t size = 0; size <= 3 * (kWriteSize + kWriteSize / 4) + 20; ++size) {
        const auto data = data_of(size);
        const auto body = kPartHead + data + kPartEnd;
        for (std::size_t piece : {std::size_t{1}, std::size_t{7}, kWriteSize + kWriteSize / 4, body.size()}) {
            EXPECT_EQ(store(ScriptedBody{body, {piece}}), data) << "size " << size << " read " << piece;
        }
    }
}

TEST_F(UploadFileTest, RefusesABodyWithoutAWholeFilePart) {
    struct Case {
        const char* what;
        ScriptedBody body;
        std::string expected;
    };
    const auto upload = kPartHead + data_of(300) + kPartEnd;
    Case cases[] = {
        {"other part first", ScriptedBody{"--b0undary\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n1" + kPartEnd, {9}},
         "error: No file was provided"},
        {"no part", ScriptedBody{"--b0undary--\r\n", {9}}, "error: No file was provided"},
        {"broken head", ScriptedBody{"--b0undary\r\nno colon\r\n\r\n1" + kPartEnd, {9}}, "error: Failed to read multipart field"},
        {"cut in the head", ScriptedBody{kPartHead.substr(0, 30), {9}}, "error: Failed to read multipart field"},
        {"cut in the data", ScriptedBody{upload.substr(0, kPartHead.size() + 100), {9}}, "error: Failed to save file"},
        {"cut in the delimiter", ScriptedBody{upload.substr(0, upload.size() - kPartEnd.size() + 5), {64}},
         "error: Failed to save file"},
        {"read fails in the data", ScriptedBody{upload, {9}, 200}, "error: Failed to save file"},
    };
    for (auto& c : cases) EXPECT_EQ(store(std::move(c.body)), c.expected) << c.what;
}

}  // namespace
}  // namespace kestrino::service::web::routes
