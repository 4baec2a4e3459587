#include "decode.hpp"

#include "credential_cipher.hpp"
#include "plain_reply.hpp"
#include "wire_format.hpp"

#include <devscout/messages.hpp>
#include <devscout/p7.hpp>
#include <devscout/sdk_constants.hpp>

#include <nlohmann/json.hpp>

namespace ds {
namespace {

using nlohmann::json;

// The log names the engine's decode, which forwards here.
constexpr const char* kSourceFile = "device_protocol";
constexpr const char* kFunction = "ds::device_protocol::decode";

template <class Message>
std::unique_ptr<Message> read(const json& message) {
    auto made = std::make_unique<Message>();
    from_json(message, *made);
    return made;
}

template <class Request>
void decipher_credentials(Request& request) {
    request.set_username(decrypt_credential(request.username(), sdk::crypto::CREDENTIAL_KEY));
    request.set_password(decrypt_credential(request.password(), sdk::crypto::CREDENTIAL_KEY));
}

// A message without an action and an id, or with an unknown action name, has no action.
action_type action_of(const json& message) {
    if (!message.is_object() || !message.contains("action") || !message.contains("id"))
        return action_type::UNKNOWN;
    return action_from_name(message.at("action").get<std::string>());
}

// A request is selected by its section inside "parameters".
bool has_section(const json& message, std::string_view section) {
    const auto& parameters = message.at("parameters");
    return parameters.is_object() && parameters.contains(section);
}

// Of several reply sections the one latest in key order wins, but every one of them has to read.
std::unique_ptr<event> read_reply(const json& message) {
    const auto& results = message.at("results");
    if (!results.is_object()) return nullptr;
    std::unique_ptr<event> made;
    for (const auto& section : results.items()) {
        const auto& key = section.key();
        if (key == sdk::keys::DEVICE_DETAILS)
            made = read<discovery_response>(message);
        else if (key == sdk::keys::LOCALIZE)
            made = read<localize_response>(message);
        else if (key == sdk::keys::CONFIGURATION)
            made = read<configuration_response>(message);
    }
    return made;
}

std::unique_ptr<event> decode_message(const json& message) {
    switch (action_of(message)) {
        case action_type::GET:
            if (!has_section(message, sdk::keys::DEVICE_DETAILS)) return nullptr;
            return read<discovery_request>(message);
        case action_type::SET: {
            if (!has_section(message, sdk::keys::CONFIGURATION)) return nullptr;
            auto request = read<configuration_request>(message);
            decipher_credentials(*request);
            return request;
        }
        case action_type::REPLY: return read_reply(message);
        case action_type::LOCALIZE: {
            auto request = read<localize_request>(message);
            decipher_credentials(*request);
            return request;
        }
        default: return nullptr;
    }
}

}  // namespace

std::unique_ptr<event> decode_datagram(const char* data, int size) noexcept {
    // Datagrams come from anyone on the network: whatever goes wrong, the datagram is dropped.
    try {
        if (data == nullptr || size < 1) {
            p7::deliver(p7::log_level::debug, __LINE__, kSourceFile, kFunction,
                        "Discarded network message");
            return nullptr;
        }
        // A fleet's discovery replies, read without a tree; anything else goes to the full parser.
        if (auto reply = detail::read_plain_discovery_reply(data, static_cast<std::size_t>(size))) return reply;
    } catch (const std::exception&) {
        return nullptr;
    }
    return decode_datagram_by_tree(data, size);
}

std::unique_ptr<event> decode_datagram_by_tree(const char* data, int size) noexcept {
    if (data == nullptr || size < 1) return nullptr;
    try {
        // Strict: standard JSON only, no comments, nothing but whitespace after the value.
        return decode_message(json::parse(data, data + size));
    } catch (const std::exception&) {
        return nullptr;
    }
}

}  // namespace ds
