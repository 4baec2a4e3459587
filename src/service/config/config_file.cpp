#include "service/config/config_file.hpp"

#include "platform/fs.hpp"
#include "util/strict_json.hpp"
#include "util/utf8.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

using util::strict_json::Absent;
using util::strict_json::invalid_type;
using util::strict_json::parse_tree;
using util::strict_json::read_bool;
using util::strict_json::read_string;
using util::strict_json::record_fields;
using util::strict_json::without_tag;

Result<std::uint16_t> read_port(const Json& value, std::string_view where) {
    auto port = util::strict_json::read_unsigned(value, 65535, where);
    if (!port) return std::move(port.error());
    return static_cast<std::uint16_t>(*port);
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
    if (const auto status = platform::path_status(file); status && status->type == platform::FileType::regular) {
        auto probe = platform::open_file(file, platform::OpenFor::write);
        if (!probe) return probe.error();
        options.mode = status->permissions;
    }
    return platform::replace_file_durably(file, text, options);
}

}  // namespace kestrino::service::config
