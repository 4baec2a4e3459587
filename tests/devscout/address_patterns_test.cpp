// The address readers against the devices' own expressions: every text near a valid address (each
// character replaced, dropped or doubled, with the characters that matter) gets the same answer.
#include "address_patterns.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace {

const std::regex kDeviceIpv4{
    R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.)"
    R"((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?))",
    std::regex::ECMAScript};
const std::regex kDeviceMac{R"(^([0-9A-Fa-f]{2}[:-]){5}([0-9A-Fa-f]{2}))"
                            R"(|([0-9a-fA-F]{4}\.[0-9a-fA-F]{4}\.[0-9a-fA-F]{4})$)",
                            std::regex::ECMAScript};

// The seeds and every text one edit away from them.
std::vector<std::string> near(const std::vector<std::string>& seeds, const std::string& alphabet) {
    std::vector<std::string> texts;
    for (const auto& seed : seeds) {
        texts.push_back(seed);
        for (std::size_t i = 0; i <= seed.size(); ++i) {
            if (i < seed.size()) {
                texts.push_back(seed.substr(0, i) + seed.substr(i + 1));
                for (const char c : alphabet) texts.push_back(seed.substr(0, i) + c + seed.substr(i + 1));
            }
            for (const char c : alphabet) texts.push_back(seed.substr(0, i) + c + seed.substr(i));
        }
    }
    return texts;
}

TEST(AddressPatterns, AgreeWithTheDeviceExpressions) {
    const std::string ip_alphabet{"0125679.: a\n\0", 13};
    for (const auto& text : near({"0.0.0.0", "255.255.255.255", "199.250.249.10", "1.22.03.004", "256.1.1.1",
                                  "300.20.2.1", "1.2.3", "1..2.3"},
                                 ip_alphabet))
        EXPECT_EQ(ds::detail::is_ipv4_address(text), std::regex_match(text, kDeviceIpv4)) << '"' << text << '"';

    const std::string mac_alphabet{"0aFg:-. \n\0", 10};
    for (const auto& text : near({"00:11:22:33:44:55", "aa-BB-cc:DD-ee:ff", "aabb.CCDD.eeff", "0011.2233.445"},
                                 mac_alphabet))
        EXPECT_EQ(ds::detail::is_mac_address(text), std::regex_match(text, kDeviceMac)) << '"' << text << '"';
}

}  // namespace
