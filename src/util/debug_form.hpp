#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kestrino::util {

// Builds the debug form of a record for log lines: `Name { field: value, other: value }`, the
// fields in declaration order. Values are handed in already written in their own debug form.
class DebugStruct {
public:
    explicit DebugStruct(std::string_view name);
    DebugStruct& field(std::string_view name, std::string_view value);
    std::string finish();  // hands the text over; the builder is spent afterwards

private:
    std::string out_;
    bool first_{true};
};

// A text with backslashes and control characters escaped as in `debug_quoted`, without the
// quotes: for outside text shown on a terminal, where a raw escape sequence or line break could
// fake output and a NUL would cut the message short.
std::string debug_escaped(std::string_view text);

// A text in double quotes; quotes, backslashes and control characters are escaped, so that a
// device-supplied text can never break a log line. Escaped are the C0 controls and DEL (`\n`,
// `\r`, `\t`, `\0`, else `\u{1b}`), the C1 controls, the bidirectional controls and marks and
// the line and paragraph separators (`\u{202e}`), and every byte that is not part of valid UTF-8
// (`\xff`); the result is valid UTF-8 and shows on one line in the order it was written.
std::string debug_quoted(std::string_view text);

// A list of texts: `["a", "b"]`.
std::string debug_list(std::span<const std::string> texts);

// `None`, or `Some(value)` with the value written by `show`.
template <class T, class Show>
std::string debug_optional(const std::optional<T>& value, Show&& show) {
    if (!value) return "None";
    return "Some(" + std::string{show(*value)} + ")";
}

inline std::string_view debug_bool(bool value) { return value ? "true" : "false"; }

}  // namespace kestrino::util
