// Feeds arbitrary bodies to the readers of the cloud's reply records: whatever a reply holds must
// end in a record or an error.

#include "service/tesselo/api/records.hpp"
#include "util/uuid_text.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Larger bodies only slow the search: no reading rule depends on the size.
constexpr std::size_t kMaxInput = 64 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > kMaxInput) return -1;  // keep such inputs out of the corpus
    using namespace kestrino::service::tesselo::api;
    const std::string_view body{reinterpret_cast<const char*>(data), size};
    (void)parse_image_upload_details(body);
    (void)parse_get_devices_response(body);
    (void)parse_dataset(body);
    if (auto model = parse_model(body); model && !kestrino::util::parse_uuid(uuid_text(model->id))) __builtin_trap();
    return 0;
}
