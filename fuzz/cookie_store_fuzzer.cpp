// Feeds arbitrary texts to the cookie file's reader (the file sits in the user's data folder) and,
// line by line, to the reader of Set-Cookie headers (the cloud's replies). Beyond crashes and
// sanitizer findings it checks that whatever either reader keeps is written to the file form and
// read back unchanged.

#include "service/tesselo/api/cookie_store.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace kestrino::service::tesselo::api;

// Larger texts only slow the search: the reader refuses long lines before parsing them.
constexpr std::size_t kMaxInput = 64 * 1024;

// 2025-12-21: a fixed "now", so that a run can be repeated.
const Clock::time_point kNow = Clock::time_point{} + std::chrono::hours{24 * 365 * 56};

void check_round_trip(const CookieStore& store) {
    const auto text = store.to_lines(kNow);
    auto again = CookieStore::from_lines(text, kNow);
    if (!again || again->to_lines(kNow) != text) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return -1;  // keep such inputs out of the corpus
    const std::string_view text{reinterpret_cast<const char*>(data), size};

    if (auto store = CookieStore::from_lines(text, kNow)) check_round_trip(*store);

    std::vector<std::string> headers;
    for (std::size_t start = 0; start <= text.size();) {
        const auto end = std::min(text.find('\n', start), text.size());
        headers.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    CookieStore received;
    received.store_response_cookies(headers, cookie_url_from("https://api-kestrino.example/auth/login").value(), kNow);
    check_round_trip(received);
    return 0;
}
