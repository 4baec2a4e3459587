/*
 * Pins down how device keys compare, how they become ids and how they look as JSON. Owned and
 * borrowed keys must order alike, since sets of owned keys are searched with borrowed ones.
 */
#include "service/device/device_key.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <set>

namespace kestrino::service::device {
namespace {

TEST(DeviceKey, KeyOrderIsNotIdOrder) {
    const OwnedDeviceKey short_article{"12", "9"};
    const OwnedDeviceKey long_article{"123", "1"};
    EXPECT_LT(short_article, long_article);
    // Ids compare as joined text: "12_9" and "123_1" first differ at "_" against "3", and "_" is
    // the higher byte. Keys compare the article first, where "12" is a prefix of "123" and so
    // sorts lower.
    EXPECT_GT(device_id_from_key("12", "9"), device_id_from_key("123", "1"));
    EXPECT_EQ(device_id_from_key("A1", "7"), "A1_7");
}

TEST(DeviceKey, ComparesBytesAsUnsignedAndAcrossForms) {
    const OwnedDeviceKey high{"\xC3\xA9", "1"};  // a byte above 0x7F sorts after ASCII
    const OwnedDeviceKey ascii{"z", "1"};
    EXPECT_LT(ascii, high);
    const DeviceKey borrowed{"z", "1"};
    EXPECT_EQ(ascii, borrowed);
    EXPECT_LT(borrowed, high.view());

    std::set<OwnedDeviceKey, DeviceKeyLess> favourites{{"b", "1"}, {"a", "2"}};
    EXPECT_TRUE(favourites.contains(DeviceKey{"a", "2"}));
    EXPECT_EQ(favourites.begin()->article_number, "a");
}

TEST(DeviceKey, JsonFormKeepsMemberOrderAndRoundTrips) {
    const OwnedDeviceKey key{"1234567", "20230001"};
    nlohmann::ordered_json j = key;
    EXPECT_EQ(j.dump(), R"({"articleNumber":"1234567","serialNumber":"20230001"})");
    EXPECT_EQ(j.get<OwnedDeviceKey>(), key);
    // A missing member throws; it does not yield a key with an empty serial number.
    EXPECT_THROW(nlohmann::json::parse(R"({"articleNumber":"1"})").get<OwnedDeviceKey>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace kestrino::service::device
