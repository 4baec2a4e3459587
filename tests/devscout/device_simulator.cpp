// A simulated device for tests: devscout in device mode on the given cards. It answers discovery
// requests with a description of itself, and configuration and localize requests addressed to it
// with the scripted result (ACCEPTED unless told otherwise; NONE keeps it silent). An accepted
// configuration takes effect on the device's description: a new name at once, new network settings
// after a simulated reboot during which discovery requests go unanswered (none with --reboot-ms 0;
// nothing at all with --keep-settings). With --ai it also
// reports an AI gateway and the hub that gateway says it is connected to. Run it inside a test
// namespace, for example:
//
//   ip netns exec <device-ns> devscout_device_simulator --card 198.51.100.2/255.255.255.0
//
// Standard output: "ready" once every card is bound, then one line "request <json>" per request
// heard (type, id, sender_ip, nic_ip, and article_number, serial_number, username, password where
// the request has them), written before the answer is sent. Ends on SIGTERM or SIGINT.

#include <devscout/device_protocol.hpp>
#include <devscout/messages.hpp>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <optional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

struct Identity {
    std::string article_number = "1110001";
    std::string serial_number = "24010042";
    std::string mac = "02:00:00:00:00:02";
    std::string name = "Simulated device";
    // The network settings the device reports; none: those of the card that heard the request.
    std::optional<std::string> ip, mask, gateway;
    sdk::system::network_method_type method = sdk::system::network_method_type::PERSISTENT_IP;
    bool ai = false;               // reports the AI gateway capability and its state
    std::string ai_connected_to;  // the hub its AI gateway reports, empty for none
};

// What the device answers to the requests addressed to it.
struct Script {
    std::optional<sdk::system::operation_result> configure = sdk::system::operation_result::ACCEPTED;
    std::optional<sdk::system::operation_result> localize = sdk::system::operation_result::ACCEPTED;
    std::string reply_id;  // sent in place of the request's id when set
    std::chrono::milliseconds reboot{1500};
    bool keep_settings = false;  // accepts configurations but applies none
    std::chrono::steady_clock::time_point rebooting_until{};
};

std::optional<sdk::system::operation_result> result_from_name(const std::string& name) {
    using sdk::system::operation_result;
    static const std::map<std::string, operation_result> names{
        {"UNKNOWN", operation_result::UNKNOWN},
        {"ACCEPTED", operation_result::ACCEPTED},
        {"ERROR", operation_result::ERROR},
        {"BUSY", operation_result::BUSY},
        {"NOT_SUPPORTED", operation_result::NOT_SUPPORTED},
        {"INVALID_NETWORK_CONFIG", operation_result::INVALID_NETWORK_CONFIG},
        {"INVALID_USER_NAME", operation_result::INVALID_USER_NAME},
        {"NOT_AUTHORIZED", operation_result::NOT_AUTHORIZED},
        {"INVALID_RIGHTS", operation_result::INVALID_RIGHTS},
        {"RESERVED_IP", operation_result::RESERVED_IP},
    };
    const auto found = names.find(name);
    if (found == names.end()) return std::nullopt;
    return found->second;
}

void print_request(const ds::event_with_metadata& heard, nlohmann::json details) {
    static const std::map<sdk::system::event_type, const char*> names{
        {sdk::system::event_type::DISCOVERY_REQUEST, "discovery"},
        {sdk::system::event_type::CONFIGURATION_REQUEST, "configuration"},
        {sdk::system::event_type::LOCALIZE_REQUEST, "localize"},
    };
    const auto type = names.find(heard.message->type_of_service());
    details["type"] = type == names.end() ? "other" : type->second;
    details["id"] = heard.message->request_id();
    details["sender_ip"] = heard.sender_ip;
    details["nic_ip"] = heard.nic_ip;
    std::cout << "request " << details.dump() << std::endl;
}

ds::discovery_response describe(const Identity& self, const ds::network_card_info& card, const std::string& id) {
    ds::discovery_response reply;
    reply.set_request_id(id);
    reply.set_article_number(self.article_number);
    reply.set_serial_number(self.serial_number);
    reply.set_mac(self.mac);
    reply.set_user_defined_name(self.name);
    reply.set_device_type("simulator");
    reply.set_hardware_version("A");
    reply.set_device_firmware("1.0.0");
    reply.set_manufacturer("Kestrino test bed");
    reply.set_ip(self.ip.value_or(card.ip));
    reply.set_mask(self.mask.value_or(card.mask));
    reply.set_gateway(self.gateway.value_or("0.0.0.0"));
    reply.set_network_method(self.method);
    reply.set_state(DeviceAdministrationFbbApi::DeviceState_ACTIVE);
    reply.set_capability(static_cast<std::uint32_t>(sdk::system::capabilities::SUPPORTS_DHCP) |
                         static_cast<std::uint32_t>(sdk::system::capabilities::SUPPORTS_PERSISTENT_IP) |
                         static_cast<std::uint32_t>(sdk::system::capabilities::SUPPORTS_LOCALIZE));
    if (self.ai) {
        reply.set_capability(sdk::system::capabilities::SUPPORTS_AI_GATEWAY, true);
        reply.set_ai_gateway_status({.active = true, .connected_to = self.ai_connected_to});
    }
    reply.append_info_message("simulated");
    return reply;
}

template <class Request>
bool for_me(const Identity& self, const Request& request) {
    return request.article_number() == self.article_number && request.serial_number() == self.serial_number;
}

template <class Reply, class Request>
Reply scripted(const Script& script, const Request& request, sdk::system::operation_result result) {
    Reply reply;
    reply.set_request_id(script.reply_id.empty() ? request.request_id() : script.reply_id);
    reply.set_article_number(request.article_number());
    reply.set_serial_number(request.serial_number());
    reply.set_result(result);
    return reply;
}

// An accepted configuration: the name changes at once; new network settings after a reboot.
void apply(Identity& self, Script& script, const ds::configuration_request& request, const std::string& card_ip) {
    self.name = request.user_defined_name();
    const bool network_changed = request.ip() != self.ip.value_or(card_ip) || request.mask() != self.mask ||
                                 request.gateway() != self.gateway.value_or("0.0.0.0") ||
                                 request.network_method() != self.method;
    if (!network_changed) return;
    self.ip = request.ip();
    self.mask = request.mask();
    self.gateway = request.gateway();
    self.method = request.network_method();
    script.rebooting_until = std::chrono::steady_clock::now() + script.reboot;
}

void answer(const ds::idevice_protocol& engine, Identity& self, Script& script,
            const std::vector<ds::network_card_info>& cards, const ds::event_with_metadata& heard) {
    using sdk::system::event_type;
    switch (heard.message->type_of_service()) {
        case event_type::DISCOVERY_REQUEST: {
            print_request(heard, nlohmann::json::object());
            if (std::chrono::steady_clock::now() < script.rebooting_until) break;
            for (const auto& card : cards) {
                if (card.ip != heard.nic_ip) continue;
                const auto reply = describe(self, card, heard.message->request_id());
                engine.send_discovery_response(&reply, heard.sender_ip);
            }
            break;
        }
        case event_type::CONFIGURATION_REQUEST: {
            const auto& request = dynamic_cast<const ds::configuration_request&>(*heard.message);
            print_request(heard, {{"article_number", request.article_number()},
                                  {"serial_number", request.serial_number()},
                                  {"username", request.username()},
                                  {"password", request.password()},
                                  {"ip", request.ip()},
                                  {"mask", request.mask()},
                                  {"gateway", request.gateway()},
                                  {"name", request.user_defined_name()},
                                  {"network_method", static_cast<int>(request.network_method())}});
            if (!for_me(self, request) || !script.configure) break;
            const auto reply = scripted<ds::configuration_response>(script, request, *script.configure);
            engine.send_configuration_response(&reply, heard.sender_ip);
            if (*script.configure == sdk::system::operation_result::ACCEPTED && !script.keep_settings)
                apply(self, script, request, heard.nic_ip);
            break;
        }
        case event_type::LOCALIZE_REQUEST: {
            const auto& request = dynamic_cast<const ds::localize_request&>(*heard.message);
            print_request(heard, {{"article_number", request.article_number()},
                                  {"serial_number", request.serial_number()},
                                  {"username", request.username()},
                                  {"password", request.password()}});
            if (!for_me(self, request) || !script.localize) break;
            const auto reply = scripted<ds::localize_response>(script, request, *script.localize);
            engine.send_localize_response(&reply, heard.sender_ip);
            break;
        }
        default: print_request(heard, nlohmann::json::object()); break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Simulated device for devscout tests"};
    std::vector<std::string> card_texts;
    Identity self;
    app.add_option("--card", card_texts, "a card as ip/mask, for example 198.51.100.2/255.255.255.0")->required();
    app.add_option("--article", self.article_number, "article number");
    app.add_option("--serial", self.serial_number, "serial number");
    app.add_option("--mac", self.mac, "MAC address");
    app.add_option("--name", self.name, "user-defined name");
    app.add_option("--ip", self.ip, "address reported in discovery replies in place of the card's");
    app.add_flag("--ai", self.ai, "reports the AI gateway capability");
    app.add_option("--ai-connected-to", self.ai_connected_to, "the hub address its AI gateway reports (implies --ai)");
    Script script;
    std::string configure_result = "ACCEPTED";
    std::string localize_result = "ACCEPTED";
    int reboot_ms = 1500;
    app.add_option("--configure-result", configure_result, "answer to configuration requests, NONE for silence");
    app.add_option("--localize-result", localize_result, "answer to localize requests, NONE for silence");
    app.add_option("--reply-id", script.reply_id, "request id sent in every reply in place of the request's");
    app.add_option("--reboot-ms", reboot_ms, "silence after an accepted change of the network settings");
    app.add_flag("--keep-settings", script.keep_settings, "accepts configurations but applies none");
    CLI11_PARSE(app, argc, argv);
    script.reboot = std::chrono::milliseconds{reboot_ms};
    if (!self.ai_connected_to.empty()) self.ai = true;
    for (auto [text, slot] : {std::pair{&configure_result, &script.configure}, std::pair{&localize_result, &script.localize}}) {
        if (*text == "NONE") {
            slot->reset();
        } else if (!(*slot = result_from_name(*text))) {
            std::cerr << "unknown operation result: " << *text << "\n";
            return 2;
        }
    }

    std::vector<ds::network_card_info> cards;
    for (const auto& text : card_texts) {
        const auto slash = text.find('/');
        if (slash == std::string::npos) {
            std::cerr << "a card is ip/mask: " << text << "\n";
            return 2;
        }
        cards.push_back({.ip = text.substr(0, slash), .mask = text.substr(slash + 1), .mac = self.mac});
    }

    std::signal(SIGTERM, [](int) { stopping = true; });
    std::signal(SIGINT, [](int) { stopping = true; });
    try {
        const auto engine = ds::device_protocol::instance(ds::device_protocol::device_mode, cards);
        std::cout << "ready" << std::endl;
        while (!stopping)
            if (const auto heard = engine->get_next_event(100)) answer(*engine, self, script, cards, *heard);
    } catch (const std::exception& e) {
        std::cerr << "device simulator: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
