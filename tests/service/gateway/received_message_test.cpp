#include "service/gateway/received_message.hpp"

#include "device_message/message_schema.hpp"
#include "device_messages.hpp"
#include "service/db/database.hpp"
#include "service/db/image_queries.hpp"
#include "service/storage/image_saving.hpp"
#include "support/capturing_logger.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace kestrino::service::gateway {
namespace {

namespace fs = std::filesystem;
using test::gateway::Bytes;

// A frame over memory of the test's own, `offset` bytes past an 8-byte boundary, as libzmq hands
// over a frame lying inside one of its receive buffers. `released` tells when libzmq let go of it.
struct PlacedFrame {
    PlacedFrame(const Bytes& content, std::size_t offset) : memory((offset + content.size() + 7) / 8) {
        auto* start = reinterpret_cast<std::uint8_t*>(memory.data()) + offset;
        std::copy(content.begin(), content.end(), start);
        frame = zmq::message_t{start, content.size(),
                               [](void*, void* hint) { static_cast<std::atomic<bool>*>(hint)->store(true); },
                               &released};
    }

    std::vector<std::uint64_t> memory;
    std::atomic<bool> released{false};
    zmq::message_t frame;
};

struct PlacementCase {
    const char* name;
    std::size_t offset;
    bool in_place;
};

class KeptFrame : public testing::TestWithParam<PlacementCase> {
protected:
    KeptFrame() {
        fs::create_directories(images_);
        db_ = std::make_shared<db::Database>(nullptr, db::db_migrate(dir_ / "db.sqlite3", *log_).value());
        log_text_.str("");
    }

    kestrino::test::TempDir dir_;
    fs::path images_ = dir_ / "images";
    std::ostringstream log_text_;
    std::shared_ptr<spdlog::logger> log_ = kestrino::test::capturing_logger(log_text_, "storage");
    std::shared_ptr<db::Database> db_;
};

// An aligned frame is the saved message itself, alive as long as any copy of it; any other is
// copied and let go of at once. Either way the message verifies and saves as its bytes.
TEST_P(KeptFrame, IsReadInPlaceOnlyFromAnAlignedStart) {
    const auto& c = GetParam();
    const Bytes pixels(3000, 0x5a);
    const auto message = test::gateway::image_message(pixels);
    PlacedFrame placed{message, c.offset};
    const auto* received = placed.frame.data<std::uint8_t>();

    auto kept = keep_received(std::move(placed.frame));
    EXPECT_EQ(kept.bytes().data() == received, c.in_place);
    EXPECT_EQ(placed.released.load(), !c.in_place);
    // Memory libzmq let go of may be reused at once.
    if (placed.released) std::fill(placed.memory.begin(), placed.memory.end(), 0xeeeeeeeeeeeeeeee);
    EXPECT_EQ(Bytes(kept.bytes().begin(), kept.bytes().end()), message);

    ASSERT_TRUE(device_message::verify_message(kept.bytes()));
    auto queued = kept;
    kept = {};
    ASSERT_TRUE(storage::storage_save_image(images_, *db_, queued.bytes(), *log_));
    EXPECT_EQ(log_text_.str(), "");
    const auto file = images_ / "7a0c6a9e-3f21-4c55-9d4e-2b8f0c1d2e3f.jpg";
    EXPECT_EQ(kestrino::test::read_file(file), std::string(pixels.begin(), pixels.end()));
    EXPECT_EQ(db::image_data_select_page(*db_, 0, 10).value().rows.size(), 1u);

    EXPECT_EQ(placed.released.load(), !c.in_place);
    queued = {};
    EXPECT_TRUE(placed.released);
}

const PlacementCase kPlacements[] = {
    {"aligned", 0, true},
    {"odd", 1, false},
    {"four_byte_boundary", 4, false},  // enough for 32-bit fields, not for 64-bit ones
};

INSTANTIATE_TEST_SUITE_P(ReceivedMessage, KeptFrame, testing::ValuesIn(kPlacements),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace kestrino::service::gateway
