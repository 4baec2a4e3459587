#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kestrino::platform {

struct LogViewOptions {
    std::string title{};
    int width{800};
    int height{600};
    // The view keeps this many of the newest lines (at least one).
    std::size_t max_lines{100'000};
};

// A toplevel window, hidden at start, showing lines of text in a read-only monospace view that
// scrolls. While the view is at its end it stays there as lines arrive; scrolled up, it stays
// where the user put it. Closing it from its frame only hides it. GUI thread only.
class LogView {
public:
    explicit LogView(LogViewOptions options);
    ~LogView();
    LogView(const LogView&) = delete;
    LogView& operator=(const LogView&) = delete;

    // Appends `line` (valid UTF-8, ending in a line break) and drops the oldest lines beyond the
    // limit.
    void append_line(std::string_view line);
    void show();
    bool visible() const;
    std::string text() const;

private:
    struct Widgets;
    std::unique_ptr<Widgets> widgets_;
    std::size_t max_lines_;
};

}  // namespace kestrino::platform
