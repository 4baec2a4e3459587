#pragma once

#include <string>
#include <string_view>

namespace kestrino::util {

// Appends `text` as a JSON string, quotes included, escaped byte for byte as nlohmann's dump
// escapes it (the short escapes, other control bytes as \u00xx). Bytes of 0x80 and above are
// copied as they are: a caller that must not write invalid UTF-8 checks it first.
void append_json_string(std::string& out, std::string_view text);

}  // namespace kestrino::util
