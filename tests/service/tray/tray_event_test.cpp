/*
 * Feeds menu ids and icon clicks into the tray's event functions and checks which events come out
 * of a real queue and what reaches a captured log. Input goes in through the sender and comes back
 * through drain(). Queue and log buffer last for a whole test, so the loops empty the queue after
 * each case, and clear the log where a case has its own expected text. The menu layout and the
 * built-in icon are checked without the queue.
 */
#include "service/tray/tray_event.hpp"
#include "service/tray/tray_menu.hpp"
#include "service/tray/tray_icon_data.hpp"
#include "platform/rgba_image.hpp"

#include "support/capturing_logger.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace kestrino::service::tray {
namespace {

using Kind = platform::TrayIconEvent::Kind;
using Button = platform::TrayIconEvent::Button;

class TrayEventTest : public testing::Test {
protected:
    // Receives until the queue reports nothing left, without waiting, so the next case starts from
    // an empty queue.
    std::vector<TrayEvent> drain() {
        std::vector<TrayEvent> out;
        while (auto e = queue_.receiver.try_receive()) out.push_back(*e);
        return out;
    }

    // Declared before log_, which writes into it: members are built in this order and destroyed in
    // reverse.
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> log_ = test::capturing_logger(lines_, "kestrino::service::tray");
    TrayEventQueue queue_ = make_tray_event_queue();
};

// An id that matches no label is not dropped. It queues Unknown and logs the id as given, so the
// empty id leaves a message ending in a space.
TEST_F(TrayEventTest, MenuIdsMatchTheirLabelsExactlyAndAnythingElseIsUnknown) {
    struct Case {
        std::string id;
        TrayEvent event;
        std::string log;
    };
    const std::vector<Case> cases{
        {"Quit", TrayEvent::Quit, ""},
        {"Show log window", TrayEvent::ShowLogWindow, ""},
        {"Show log folder", TrayEvent::ShowLogFolder, ""},
        {"Show view", TrayEvent::ShowView, ""},
        {"quit", TrayEvent::Unknown, "warning Unhandled id quit\n"},
        {"Quit ", TrayEvent::Unknown, "warning Unhandled id Quit \n"},
        {"Show log", TrayEvent::Unknown, "warning Unhandled id Show log\n"},
        {"", TrayEvent::Unknown, "warning Unhandled id \n"},
    };
    for (const auto& c : cases) {
        lines_.str("");
        tray_event_from_menu_id(queue_.sender, c.id, *log_);
        // ElementsAre with one value also fails if a second event was queued for the same id.
        EXPECT_THAT(drain(), testing::ElementsAre(c.event)) << '"' << c.id << '"';
        EXPECT_EQ(lines_.str(), c.log) << '"' << c.id << '"';
    }
}

TEST_F(TrayEventTest, MenuLabelsAndNamesOfEveryEvent) {
    struct Case {
        TrayEvent event;
        std::string name;
        std::string label;
    };
    const std::vector<Case> cases{
        {TrayEvent::Quit, "Quit", "Quit"},
        {TrayEvent::ShowLogWindow, "ShowLogWindow", "Show log window"},
        {TrayEvent::ShowLogFolder, "ShowLogFolder", "Show log folder"},
        {TrayEvent::ShowView, "ShowView", "Show view"},
        {TrayEvent::LanguageChanged, "LanguageChanged", ""},
        {TrayEvent::Unknown, "Unknown", ""},
    };
    for (const auto& c : cases) {
        lines_.str("");
        EXPECT_EQ(tray_event_name(c.event), c.name);
        EXPECT_EQ(tray_event_menu_label(c.event, *log_), c.label) << c.name;
        // The expected log follows from the label. LanguageChanged has an empty one, so asking for
        // it must log "warning Unhandled message LanguageChanged", while Quit must log nothing.
        EXPECT_EQ(lines_.str(), c.label.empty() ? "warning Unhandled message " + c.name + "\n" : "") << c.name;
    }
}

TEST_F(TrayEventTest, OnlyALeftButtonReleasedOnTheIconOpensTheView) {
    // A click brings a press and a release. Reacting to the release alone gives one ShowView per
    // click instead of two.
    const std::vector<std::pair<platform::TrayIconEvent, bool>> cases{
        {{Kind::button_up, Button::left}, true},
        {{Kind::button_down, Button::left}, false},
        {{Kind::double_click, Button::left}, false},
        {{Kind::button_up, Button::right}, false},
        {{Kind::button_down, Button::right}, false},
        {{Kind::button_up, Button::middle}, false},
        {{Kind::button_up, Button::other}, false},
        {{Kind::pointer, Button::none}, false},
    };
    for (const auto& [event, opens] : cases) {
        tray_icon_event_handler(queue_.sender, event, *log_);
        const auto queued = drain();
        if (opens)
            EXPECT_THAT(queued, testing::ElementsAre(TrayEvent::ShowView));
        else
            EXPECT_THAT(queued, testing::IsEmpty()) << static_cast<int>(event.kind) << static_cast<int>(event.button);
    }
    EXPECT_EQ(lines_.str(), "");
}

TEST_F(TrayEventTest, AFullQueueDropsTheClickWithAWarningAndAClosedOneIsIgnored) {
    // Fills the queue to exactly its capacity. The last free place must still be usable, hence no
    // warning yet.
    for (std::size_t i = 0; i < kTrayEventQueueCapacity; ++i)
        tray_event_from_menu_id(queue_.sender, "Show view", *log_);
    EXPECT_EQ(lines_.str(), "");
    tray_event_from_menu_id(queue_.sender, "Quit", *log_);
    tray_icon_event_handler(queue_.sender, {Kind::button_up, Button::left}, *log_);
    EXPECT_EQ(lines_.str(), "warning Tray event queue full, dropped Quit\n"
                            "warning Tray event queue full, dropped ShowView\n");
    const auto queued = drain();
    // The older entries stay and the new ones are lost: neither Quit nor the extra ShowView pushed
    // anything out.
    EXPECT_EQ(queued.size(), kTrayEventQueueCapacity);
    EXPECT_THAT(queued, testing::Each(TrayEvent::ShowView));

    // The receiving end gone, senders keep working and say nothing.
    auto sender = queue_.sender;
    { auto gone = std::move(queue_.receiver); }
    lines_.str("");
    // A closed queue has a result of its own, which lets the handlers stay silent here while they
    // warn about a full one.
    EXPECT_EQ(sender.try_send(TrayEvent::Quit), TraySendResult::closed);
    tray_event_from_menu_id(sender, "Quit", *log_);
    EXPECT_EQ(lines_.str(), "");
}

TEST_F(TrayEventTest, MenuHasTheFourItemsInOrderWithASeparatorBeforeQuit) {
    TrayTranslations english{[] { return std::filesystem::path{"/nonexistent/en.json"}; }};
    const auto items = tray_menu(english, *log_);
    std::vector<std::string> ids;
    std::vector<std::string> texts;
    std::vector<bool> separators;
    for (const auto& item : items) {
        ids.push_back(item.id);
        texts.push_back(item.text);
        separators.push_back(item.separator);
    }
    EXPECT_THAT(ids, testing::ElementsAre("Show view", "Show log window", "Show log folder", "", "Quit"));
    // Without a translation the text equals the id. This holds for the separator too, since both
    // are empty there.
    EXPECT_EQ(texts, ids);
    EXPECT_THAT(separators, testing::ElementsAre(false, false, false, true, false));
}

TEST(TrayIconImage, TheBuiltInPngIsA48By48RgbaImage) {
    auto image = platform::decode_png_rgba(tray_icon_png());
    ASSERT_TRUE(image) << image.error().chain();
    EXPECT_EQ(image->width, 48u);
    EXPECT_EQ(image->height, 48u);
    // Four values per pixel and no padding between rows: 48 * 48 * 4 = 9216.
    EXPECT_EQ(image->pixels.size(), 48u * 48u * 4u);
}

}  // namespace
}  // namespace kestrino::service::tray
