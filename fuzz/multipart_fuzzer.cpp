// The backup upload's multipart reader: the body is split at points taken from the input, so that
// every way of cutting the stream is tried, and the data handed out must be what one read in a
// single piece gives.
#include "service/web/multipart/multipart.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using kestrino::service::web::multipart::FirstPartReader;

namespace {

struct Outcome {
    FirstPartReader::Step step;
    std::string data;
    std::string name;
};

Outcome run(std::string_view body, std::string_view boundary, std::size_t cut) {
    FirstPartReader reader{std::string{boundary}};
    Outcome out{FirstPartReader::Step::need_more, {}, {}};
    const auto sink = [&](std::string_view d) {
        out.data.append(d);
        return true;
    };
    std::size_t at = 0;
    for (;;) {
        const auto size = std::min(cut, body.size() - at);
        const bool end = size == 0;
        auto step = reader.feed(body.substr(at, size), sink, end);
        at += size;
        while (step == FirstPartReader::Step::part_start) {
            out.name = reader.name();
            step = reader.feed({}, sink, end);
        }
        if (step != FirstPartReader::Step::need_more || end) {
            out.step = step;
            return out;
        }
    }
}

// As the upload reads it: the part's data received into a buffer of the caller's after the bytes the
// last scan left undecided, only those kept from one buffer to the next.
Outcome run_scanned(std::string_view body, std::string_view boundary, std::size_t cut) {
    FirstPartReader reader{std::string{boundary}};
    Outcome out{FirstPartReader::Step::need_more, {}, {}};
    const auto no_data = [](std::string_view) { return true; };
    std::size_t at = 0;
    for (;;) {
        const auto size = std::min(cut, body.size() - at);
        const bool end = size == 0;
        out.step = reader.feed(body.substr(at, size), no_data, end);
        at += size;
        if (out.step == FirstPartReader::Step::part_start) break;
        if (out.step != FirstPartReader::Step::need_more || end) return out;
    }
    out.name = reader.name();
    std::string window = reader.take_held();
    for (;;) {
        const auto size = std::min(cut, body.size() - at);
        window.append(body.substr(at, size));
        at += size;
        const auto scan = reader.scan(window, size == 0);
        out.data.append(window, 0, scan.data);
        window.erase(0, scan.data);
        if (scan.step != FirstPartReader::Step::need_more) {
            out.step = scan.step;
            return out;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t boundary_size = data[0] % 8 + 1;
    const std::size_t cut = data[1] % 64 + 1;
    if (size < 2 + boundary_size) return 0;
    const std::string_view input{reinterpret_cast<const char*>(data) + 2, size - 2};
    const auto boundary = input.substr(0, boundary_size);
    const auto body = input.substr(boundary_size);

    (void)kestrino::service::web::multipart::form_data_boundary(body);
    (void)kestrino::service::web::multipart::form_data_name(body);
    const auto whole = run(body, boundary, body.size() + 1);
    const auto pieces = run(body, boundary, cut);
    if (whole.step != pieces.step || whole.name != pieces.name) std::abort();
    if (whole.step == FirstPartReader::Step::part_end && whole.data != pieces.data) std::abort();
    const auto scanned = run_scanned(body, boundary, cut);
    if (whole.step != scanned.step || whole.name != scanned.name) std::abort();
    if (whole.step == FirstPartReader::Step::part_end && whole.data != scanned.data) std::abort();
    return 0;
}
