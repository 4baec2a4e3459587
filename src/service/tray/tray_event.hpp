#pragma once

#include "platform/tray_icon.hpp"

#include <spdlog/logger.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kestrino::service::tray {

// The one-byte message to the tray thread.
enum class TrayEvent : std::uint8_t {
    Quit = 0,
    ShowLogWindow = 1,
    ShowLogFolder = 2,
    ShowView = 3,
    LanguageChanged = 4,
    Unknown = 5,
};

// The event's name, also its text in log lines.
std::string_view tray_event_name(TrayEvent event);

// The menu item id and untranslated label of an event; for an event without a menu item, WARN
// "Unhandled message <name>" and an empty text.
std::string tray_event_menu_label(TrayEvent event, spdlog::logger& log);

inline constexpr std::size_t kTrayEventQueueCapacity = 16;

namespace detail {
struct TrayEventQueueState {
    std::mutex mutex;
    std::deque<TrayEvent> events;
    std::size_t capacity{kTrayEventQueueCapacity};
    bool closed{false};
};
}  // namespace detail

enum class TraySendResult : std::uint8_t { sent, full, closed };

// A sending end of the tray event queue; copies share the queue; usable from any thread. Never
// waits: a full or closed queue is reported, not waited out.
class TrayEventSender {
public:
    explicit TrayEventSender(std::shared_ptr<detail::TrayEventQueueState> state) : state_{std::move(state)} {}
    TraySendResult try_send(TrayEvent event) const;

private:
    std::shared_ptr<detail::TrayEventQueueState> state_;
};

// The one receiving end; dropping it closes the queue for every sender.
class TrayEventReceiver {
public:
    explicit TrayEventReceiver(std::shared_ptr<detail::TrayEventQueueState> state) : state_{std::move(state)} {}
    TrayEventReceiver(TrayEventReceiver&&) noexcept = default;
    TrayEventReceiver& operator=(TrayEventReceiver&&) = delete;
    TrayEventReceiver(const TrayEventReceiver&) = delete;
    TrayEventReceiver& operator=(const TrayEventReceiver&) = delete;
    ~TrayEventReceiver();

    std::optional<TrayEvent> try_receive();

private:
    std::shared_ptr<detail::TrayEventQueueState> state_;
};

struct TrayEventQueue {
    TrayEventSender sender;
    TrayEventReceiver receiver;
};
TrayEventQueue make_tray_event_queue(std::size_t capacity = kTrayEventQueueCapacity);

// The menu handler: the clicked item's id as an event, queued. An id that is not exactly one of
// the four labels gives WARN "Unhandled id <id>" and queues Unknown. The handlers run on the
// tray thread, the queue's only reader, so a full queue drops the event with a WARN instead of
// waiting for room that would never come.
void tray_event_from_menu_id(const TrayEventSender& sender, std::string_view id, spdlog::logger& log);

// The icon handler: a left button released on the icon queues ShowView; anything else is ignored.
void tray_icon_event_handler(const TrayEventSender& sender, platform::TrayIconEvent event, spdlog::logger& log);

}  // namespace kestrino::service::tray
