#include "service/storage/storage_status.hpp"

#include <ostream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrino::service::storage {
namespace {

struct StatusCase {
    const char* name;
    std::uint64_t total;
    std::uint64_t available;
    StorageCheck check;
    StorageServiceStatus expected;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

const StatusCase kStatusCases[] = {
    {"ten_gb_caps_at_one_gb", 10'000'000'000, 6'000'000'000, StorageCheck::enforce,
     {10'000'000'000, 1'000'000'000, 4'000'000'000, false}},
    {"bigger_volume_same_cap", 50'000'000'000, 1'000'000'001, StorageCheck::enforce,
     {50'000'000'000, 1'000'000'000, 48'999'999'999, false}},
    {"four_gb_takes_a_tenth", 4'000'000'000, 2'000'000'000, StorageCheck::enforce,
     {4'000'000'000, 400'000'000, 2'000'000'000, false}},
    {"tenth_rounds_down", 4'000'000'009, 4'000'000'009, StorageCheck::enforce,
     {4'000'000'009, 400'000'000, 0, false}},
    {"free_equal_to_limit_is_at_limit", 4'000'000'000, 400'000'000, StorageCheck::enforce,
     {4'000'000'000, 400'000'000, 3'600'000'000, true}},
    {"free_one_over_limit_is_fine", 4'000'000'000, 400'000'001, StorageCheck::enforce,
     {4'000'000'000, 400'000'000, 3'599'999'999, false}},
    {"full_volume", 4'000'000'000, 0, StorageCheck::enforce, {4'000'000'000, 400'000'000, 4'000'000'000, true}},
    {"skip_reports_limit_on_empty_volume", 4'000'000'000, 4'000'000'000, StorageCheck::skip,
     {4'000'000'000, 400'000'000, 0, true}},
    {"more_free_than_total_occupies_nothing", 100, 200, StorageCheck::enforce, {100, 10, 0, false}},
    {"empty_volume_size", 0, 0, StorageCheck::enforce, {0, 0, 0, true}},
};

class ComputeStatus : public testing::TestWithParam<StatusCase> {};

// The volume is picked from among neighbours whose names share its text.
TEST_P(ComputeStatus, FromTheMatchingVolume) {
    const auto& c = GetParam();
    const std::vector<platform::Volume> volumes{
        {.mount_point = "/", .total_bytes = 7, .available_bytes = 3},
        {.mount_point = "/mnt/data", .total_bytes = c.total, .available_bytes = c.available},
        {.mount_point = "/mnt/database", .total_bytes = 9, .available_bytes = 1},
    };
    auto status = storage_status_compute("/mnt/data", volumes, c.check);
    ASSERT_TRUE(status.has_value()) << status.error().chain();
    EXPECT_EQ(*status, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Storage, ComputeStatus, testing::ValuesIn(kStatusCases),
                         [](const auto& i) { return std::string{i.param.name}; });

TEST(StorageStatus, MountThatIsGoneIsAnError) {
    const std::vector<platform::Volume> volumes{{.mount_point = "/"}, {.mount_point = "/mnt/database"}};
    auto status = storage_status_compute("/mnt/data", volumes, StorageCheck::enforce);
    ASSERT_TRUE(status.has_error());
    EXPECT_EQ(status.error(), (util::Error{"Failed to get storage service status", {"No such mount"}}));
}

TEST(StorageStatus, OfTheRealRootVolume) {
    auto status = storage_status_compute("/", StorageCheck::enforce);
    ASSERT_TRUE(status.has_value()) << status.error().chain();
    EXPECT_GT(status->total_space, 0u);
    EXPECT_LE(status->occupied_space, status->total_space);
    EXPECT_LE(status->min_required_space, 1'000'000'000u);
}

TEST(StorageStatus, JsonHasTheFourKeysInOrder) {
    const nlohmann::ordered_json j = StorageServiceStatus{10'000'000'000, 1'000'000'000, 4'000'000'000, true};
    EXPECT_EQ(j.dump(),
              R"({"totalSpace":10000000000,"minRequiredSpace":1000000000,"occupiedSpace":4000000000,)"
              R"("isAboveSafetyLimit":true})");
}

}  // namespace
}  // namespace kestrino::service::storage
