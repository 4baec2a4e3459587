#include "service/config/config_file.hpp"

#include "platform/fs.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <set>
#include <vector>

namespace kestrino::service::config {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using util::Error;
using util::Result;

namespace {

// ---- Reading -------------------------------------------------------------------------------

// Stands for the value of a key that occurred twice in its object. JSON text cannot produce a
// binary value, so the marker never collides with anything read from the file.
Json duplicate_marker() { return Json::binary({}); }

// "[json.exception.parse_error.101] parse error at ..." without the library's bracketed tag.
std::string without_tag(const char* what) {
    std::string_view text{what};
    if (text.starts_with('[')) {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string{text};
}

// Parses the text into a tree. The tree parser keeps only one value of a repeated key, so the
// callback replaces every repeated key's value by the duplicate marker when its object closes;
// the typed reader below rejects the marker wherever it reads a key of its own.
Result<Json> parse_tree(std::string_view text) {
    // The library would skip a byte-order mark; the file must not carry one.
    if (text.starts_with("\xEF\xBB\xBF")) return Error{"parse error at line 1, column 1: a byte-order mark is not allowed"};
    // The library takes a NUL byte for the end of the text and would ignore whatever follows it.
    // JSON allows it nowhere, not even inside a string.
    if (const auto at = text.find('\0'); at != std::string_view::npos) {
        const auto line_start = text.rfind('\n', at);
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
        const auto column = line_start == std::string_view::npos ? at + 1 : at - line_start;
        return Error{fmt::format("parse error at line {}, column {}: a NUL character is not allowed", line, column)};
    }

    struct OpenObject {
        std::set<std::string> keys;
        std::vector<std::string> repeated;
    };
    std::vector<OpenObject> open;
    auto mark_duplicates = [&open](int /*depth*/, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
                open.emplace_back();
                break;
            case Json::parse_event_t::key: {
                auto& object = open.back();
                auto key = parsed.get<std::string>();
                if (!object.keys.insert(key).second) object.repeated.push_back(std::move(key));
                break;
            }
            case Json::parse_event_t::object_end:
                for (const auto& key : open.back().repeated) parsed[key] = duplicate_marker();
                open.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    try {
        return Result<Json>{boost::system::in_place_value,
                            Json::parse(text, mark_duplicates, /*allow_exceptions=*/true, /*ignore_comments=*/false)};
    } catch (const Json::exception& e) {
        return Error{without_tag(e.what())};
    }
}

Error invalid_type(const Json& value, std::string_view expected, std::string_view where) {
    return Error{fmt::format("{}: invalid type: {}, expected {}", where, value.type_name(), expected)};
}

// What a member that is absent at the end of an array form, or absent from an object, becomes.
enum class Absent { Default, Error };

// The values of a record written either as an object (named members, others skipped) or as the
// array of its values in key order. An entry is nullptr where the member is absent.
template <std::size_t N>
Result<std::array<const Json*, N>> record_fields(const Json& value, const std::array<std::string_view, N>& keys,
                                                 Absent absent, std::string_view where) {
    std::array<const Json*, N> fields{};
    if (value.is_object()) {
        for (std::size_t i = 0; i < N; ++i) {
            auto it = value.find(keys[i]);
            if (it == value.end()) {
                if (absent == Absent::Error) return Error{fmt::format("{}: missing field `{}`", where, keys[i])};
                continue;
            }
            if (it->is_binary()) return Error{fmt::format("{}: duplicate field `{}`", where, keys[i])};
            fields[i] = &*it;
        }
        return fields;
    }
    if (value.is_array()) {
        const auto size = value.size();
        if (size > N || (size < N && absent == Absent::Error)) {
            return Error{fmt::format("{}: invalid length {}, expected {} elements", where, size, N)};
        }
        for (std::size_t i = 0; i < size; ++i) fields[i] = &value[i];
        return fields;
    }
    return invalid_type(value, "an object", where);
}

Result<bool> read_bool(const Json& value, std::string_view where) {
    if (!value.is_boolean()) return invalid_type(value, "a boolean", where);
    return value.get<bool>();
}

Result<std::string> read_string(const Json& value, std::string_view where) {
    if (!value.is_string()) return invalid_type(value, "a string", where);
    return Result<std::string>{boost::system::in_place_value, value.get<std::string>()};
}

Result<std::uint16_t> read_port(const Json& value, std::string_view where) {
    // Integers only: 8080.0 and 8e3 are floats to the parser and are refused with them.
    if (!value.is_number_integer()) return invalid_type(value, "an integer from 0 to 65535", where);
    const bool in_range = value.is_number_unsigned() ? value.get<std::uint64_t>() <= 65535
                                                     : value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65535;
    if (!in_range) return Error{fmt::format("{}: invalid value: {}, expected an integer from 0 to 65535", where, value.dump())};
    return static_cast<std::uint16_t>(value.get<std::int64_t>());
}

Result<device::OwnedDeviceKey> read_device_key(const Json& value, std::string_view where) {
    static constexpr std::array<std::string_view, 2> kKeys{"articleNumber", "serialNumber"};
    auto fields = record_fields(value, kKeys, Absent::Error, where);
    if (!fields) return std::move(fields.error());
    auto article = read_string(*(*fields)[0], fmt::format("{}.articleNumber", where));
    if (!article) return std::move(article.error());
    auto serial = read_string(*(*fields)[1], fmt::format("{}.serialNumber", where));
    if (!serial) return std::move(serial.error());
    return device::OwnedDeviceKey{std::move(*article), std::move(*serial)};
}

Result<DeviceKeySet> read_key_set(const Json& value, std::string_view where) {
    if (!value.is_array()) return invalid_type(value, "an array of device keys", where);
    DeviceKeySet keys;
    for (std::size_t i = 0; i < value.size(); ++i) {
        auto key = read_device_key(value[i], fmt::format("{}[{}]", where, i));
        if (!key) return std::move(key.error());
        keys.insert(std::move(*key));  // a key listed twice is kept once
    }
    return keys;
}

// A section whose only member is a set of device keys: `device` with `favorite`, `gateway` with `devices`.
Result<DeviceKeySet> read_key_set_section(const Json& value, std::string_view section, std::string_view member) {
    const std::array<std::string_view, 1> keys{member};
    auto fields = record_fields(value, keys, Absent::Error, section);
    if (!fields) return std::move(fields.error());
    return read_key_set(*(*fields)[0], fmt::format("{}.{}", section, member));
}

Result<TesseloServiceConfig> read_tesselo_section(const Json& value) {
    static constexpr std::array<std::string_view, 3> kKeys{"isEnabled", "email", "deleteDataAfterUpload"};
    auto fields = record_fields(value, kKeys, Absent::Error, "tesselo");
    if (!fields) return std::move(fields.error());
    auto enabled = read_bool(*(*fields)[0], "tesselo.isEnabled");
    if (!enabled) return std::move(enabled.error());
    auto email = read_string(*(*fields)[1], "tesselo.email");
    if (!email) return std::move(email.error());
    auto delete_after = read_bool(*(*fields)[2], "tesselo.deleteDataAfterUpload");
    if (!delete_after) return std::move(delete_after.error());
    return TesseloServiceConfig{*enabled, std::move(*email), *delete_after};
}

// Reads the member at `field` into `target` when it is present; an absent member keeps its default.
template <class T, class Reader>
Result<void> read_member(const Json* field, T& target, Reader read) {
    if (field == nullptr) return {};
    auto value = read(*field);
    if (!value) return std::move(value.error());
    target = std::move(*value);
    return {};
}

// ---- Reading the file ------------------------------------------------------------------------

// Far above any real settings file; a larger one is refused rather than read into memory.
constexpr std::size_t kMaxConfigFileSize = 1024 * 1024;

// The file's whole text; nothing when the file or a folder of its path does not exist. Only a
// regular file is read: a FIFO would block the start-up and a device could be endless.
Result<std::optional<std::string>> read_text_file(const fs::path& file) {
    auto text = platform::read_regular_file(file, kMaxConfigFileSize);
    if (!text || !*text) return text;
    if (!util::is_valid_utf8(**text)) return Error{"stream did not contain valid UTF-8", util::ErrorKind::invalid_input};
    return text;
}

}  // namespace

Result<AppConfig> parse_app_config(std::string_view text) {
    auto tree = parse_tree(text);
    if (!tree) return std::move(tree.error());

    static constexpr std::array<std::string_view, 6> kKeys{"device", "gateway", "tesselo",
                                                           "theme",  "language", "lastUsedPort"};
    auto fields = record_fields(*tree, kKeys, Absent::Default, "config");
    if (!fields) return std::move(fields.error());
    const auto& f = *fields;

    AppConfig config = app_config_default();
    Result<void> step = read_member(f[0], config.device.favorite,
                                    [](const Json& v) { return read_key_set_section(v, "device", "favorite"); });
    if (step) {
        step = read_member(f[1], config.gateway.devices,
                           [](const Json& v) { return read_key_set_section(v, "gateway", "devices"); });
    }
    if (step) step = read_member(f[2], config.tesselo, read_tesselo_section);
    if (step) {
        step = read_member(f[3], config.theme, [](const Json& v) -> Result<Theme> {
            auto theme = theme_from_json(v);
            if (!theme) return std::move(theme.error()).context("theme");
            return theme;
        });
    }
    if (step) step = read_member(f[4], config.language, [](const Json& v) { return read_string(v, "language"); });
    if (step) step = read_member(f[5], config.last_used_port, [](const Json& v) { return read_port(v, "lastUsedPort"); });
    if (!step) return std::move(step.error());
    return config;
}

Result<std::string> app_config_to_text(const AppConfig& config) {
    using Ordered = nlohmann::ordered_json;
    auto key_array = [](const DeviceKeySet& keys) {
        auto array = Ordered::array();
        for (const auto& key : keys) array.push_back(key);
        return array;
    };
    Ordered root = Ordered::object();
    root["device"] = Ordered{{"favorite", key_array(config.device.favorite)}};
    root["gateway"] = Ordered{{"devices", key_array(config.gateway.devices)}};
    Ordered tesselo = Ordered::object();
    tesselo["isEnabled"] = config.tesselo.is_enabled;
    tesselo["email"] = config.tesselo.email;
    tesselo["deleteDataAfterUpload"] = config.tesselo.delete_data_after_upload;
    root["tesselo"] = std::move(tesselo);
    root["theme"] = std::string{theme_name(config.theme)};
    root["language"] = config.language;
    root["lastUsedPort"] = config.last_used_port;
    try {
        // A device-supplied text that is not valid UTF-8 is written with U+FFFD in place of the bad
        // bytes: refusing it would stop every later save and lose all other settings.
        return Result<std::string>{boost::system::in_place_value,
                                   root.dump(2, ' ', /*ensure_ascii=*/false, Ordered::error_handler_t::replace)};
    } catch (const Ordered::exception& e) {
        return Error{without_tag(e.what())};
    }
}

AppConfig load_app_config(const fs::path& file, spdlog::logger& log) {
    auto text = read_text_file(file);
    if (!text) {
        log.error("Failed to open config file: {}", text.error().chain());
        return app_config_default();
    }
    if (!*text) return app_config_default();  // first run: no file yet
    auto config = parse_app_config(**text);
    if (!config) {
        log.error("Failed to parse config file: {}", config.error().chain());
        return app_config_default();
    }
    return std::move(*config);
}

Result<void> write_config_file(const fs::path& file, std::string_view text) {
    // A regular file that may not be written is left alone, as a write into it would fail, and a
    // replaced one keeps its permissions. Anything else under the name (a FIFO, a link to a device)
    // is never opened: the new file simply takes its place.
    platform::ReplaceOptions options;
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
        auto probe = platform::open_file(file, O_WRONLY);
        if (!probe) return probe.error();
        options.mode = status.st_mode & 07777;
    }
    return platform::replace_file_durably(file, text, options);
}

}  // namespace kestrino::service::config
