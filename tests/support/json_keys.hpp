#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace kestrino::test {

// The keys of a JSON object in the order they stand.
inline std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

}  // namespace kestrino::test
