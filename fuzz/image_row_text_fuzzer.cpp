// Feeds arbitrary text to the readers of a stored image's tags and metadata columns. Rows come
// from backups made anywhere, so the texts are outside input. The metadata reader reads events
// one by one; it is checked against a straightforward reading of the library's whole tree (whose
// callback marks a repeated "key" or "value"), and what it accepts must survive a round trip.

#include "service/db/image_data.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace db = kestrino::service::db;
using Json = nlohmann::json;

// The entries as the tree reading finds them; nullopt where it refuses the text.
std::optional<std::vector<db::ImageDataMetadata>> reference(const std::string& text) {
    bool duplicate = false;
    std::vector<std::pair<bool, bool>> seen;  // key, value of each open object
    auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
        if (event == Json::parse_event_t::object_start) seen.emplace_back();
        if (event == Json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
        if (event == Json::parse_event_t::key && depth == 2 && seen.size() == 1) {
            const auto& name = parsed.get_ref<const std::string&>();
            bool* flag = name == "key" ? &seen.back().first : name == "value" ? &seen.back().second : nullptr;
            if (flag != nullptr) {
                duplicate = duplicate || *flag;
                *flag = true;
            }
        }
        return true;
    };
    Json json;
    try {
        json = Json::parse(text, callback);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    if (!json.is_array() || duplicate) return std::nullopt;
    std::vector<db::ImageDataMetadata> entries;
    for (const auto& item : json) {
        if (item.is_object()) {
            const auto key = item.find("key");
            const auto value = item.find("value");
            if (key == item.end() || value == item.end() || !key->is_string() || !value->is_string())
                return std::nullopt;
            entries.push_back({key->get<std::string>(), value->get<std::string>()});
        } else if (item.is_array() && item.size() == 2 && item[0].is_string() && item[1].is_string()) {
            entries.push_back({item[0].get<std::string>(), item[1].get<std::string>()});
        } else {
            return std::nullopt;
        }
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const auto metadata = db::metadata_from_text(text);
    const auto expected = reference(text);
    if (metadata.has_value() != expected.has_value()) std::abort();
    if (metadata) {
        if (*metadata != *expected) std::abort();
        const auto again = db::metadata_from_text(db::metadata_to_text(*metadata));
        if (!again || *again != *metadata) std::abort();
    }

    const auto tags = db::tags_from_text(text);
    if (tags) {
        const auto again = db::tags_from_text(db::tags_to_text(*tags));
        if (!again || *again != *tags) std::abort();
    }
    return 0;
}
