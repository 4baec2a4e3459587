/*
 * Carries tray clicks and language changes to the tray's tick through a bounded queue, whose
 * mutex-guarded state is shared by the senders and the one receiver. The label table serves both
 * directions: it gives an event its menu id and turns a clicked id back into the event. Sending
 * and receiving never wait for room or for an event, and the receiver's end closes the queue.
 */
#include "service/tray/tray_event.hpp"

#include <array>
#include <utility>

namespace kestrino::service::tray {

namespace {

struct MenuEntry {
    TrayEvent event;
    std::string_view label;
};

// The labels are also the menu ids and the keys looked up in the translation files, so changing
// one here leaves that item untranslated until the files follow. LanguageChanged and Unknown have
// no entry because they have no menu item.
constexpr std::array<MenuEntry, 4> kMenuLabels{{
    {TrayEvent::Quit, "Quit"},
    {TrayEvent::ShowLogWindow, "Show log window"},
    {TrayEvent::ShowLogFolder, "Show log folder"},
    {TrayEvent::ShowView, "Show view"},
}};

void queue(const TrayEventSender& sender, TrayEvent event, spdlog::logger& log) {
    if (sender.try_send(event) == TraySendResult::full)
        log.warn("Tray event queue full, dropped {}", tray_event_name(event));
    // A closed queue means the tray is stopping; the event has nobody left to act on it.
}

}  // namespace

std::string_view tray_event_name(TrayEvent event) {
    switch (event) {
        case TrayEvent::Quit: return "Quit";
        case TrayEvent::ShowLogWindow: return "ShowLogWindow";
        case TrayEvent::ShowLogFolder: return "ShowLogFolder";
        case TrayEvent::ShowView: return "ShowView";
        case TrayEvent::LanguageChanged: return "LanguageChanged";
        case TrayEvent::Unknown: return "Unknown";
    }
    // Reached only by a value outside the enumerators, such as one cast from the number 9.
    return "Unknown";
}

std::string tray_event_menu_label(TrayEvent event, spdlog::logger& log) {
    for (const auto& entry : kMenuLabels) {
        if (entry.event == event) return std::string{entry.label};
    }
    log.warn("Unhandled message {}", tray_event_name(event));
    return {};
}

TraySendResult TrayEventSender::try_send(TrayEvent event) const {
    std::lock_guard lock{state_->mutex};
    // The receiver's destructor empties the deque, so without this test events would pile up again
    // with nobody to take them.
    if (state_->closed) return TraySendResult::closed;
    // With a capacity of 16 the 17th unread event is refused; those already queued stay.
    if (state_->events.size() >= state_->capacity) return TraySendResult::full;
    state_->events.push_back(event);
    return TraySendResult::sent;
}

TrayEventReceiver::~TrayEventReceiver() {
    // A moved-from receiver has a null state and must not close the queue, which now belongs to
    // the receiver it was moved into.
    if (!state_) return;
    std::lock_guard lock{state_->mutex};
    state_->closed = true;
    state_->events.clear();
}

// Takes the oldest event, or nothing when the queue is empty. Not to be called on a moved-from
// receiver, whose state is null.
std::optional<TrayEvent> TrayEventReceiver::try_receive() {
    std::lock_guard lock{state_->mutex};
    if (state_->events.empty()) return std::nullopt;
    const auto event = state_->events.front();
    state_->events.pop_front();
    return event;
}

TrayEventQueue make_tray_event_queue(std::size_t capacity) {
    auto state = std::make_shared<detail::TrayEventQueueState>();
    state->capacity = capacity;
    return TrayEventQueue{.sender = TrayEventSender{state}, .receiver = TrayEventReceiver{state}};
}

void tray_event_from_menu_id(const TrayEventSender& sender, std::string_view id, spdlog::logger& log) {
    auto event = TrayEvent::Unknown;
    bool matched = false;
    for (const auto& entry : kMenuLabels) {
        if (entry.label == id) {
            event = entry.event;
            matched = true;
        }
    }
    if (!matched) log.warn("Unhandled id {}", id);
    queue(sender, event, log);
}

void tray_icon_event_handler(const TrayEventSender& sender, platform::TrayIconEvent event, spdlog::logger& log) {
    // Acting on the release alone makes a press and release one event instead of two.
    if (event.kind == platform::TrayIconEvent::Kind::button_up &&
        event.button == platform::TrayIconEvent::Button::left)
        queue(sender, TrayEvent::ShowView, log);
}

}  // namespace kestrino::service::tray
