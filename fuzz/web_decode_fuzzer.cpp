// The web API's decoders of request bodies and query strings, which any local client feeds. The
// first byte picks the decoder, the rest is the body or the query. A refusal carries its record,
// whose text is the error's message; a body that a decoder accepts is JSON by another parser's
// judgement too.

#include "service/web/decode/request_types.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

namespace web = kestrino::service::web;

template <class T>
void check(const kestrino::util::Result<T>& decoded, std::string_view input, bool json) {
    if (!decoded) {
        const auto* record = web::decode::decode_error_of(decoded.error());
        if (record == nullptr || record->detail() != decoded.error().message()) __builtin_trap();
        if (json != record->position.has_value()) __builtin_trap();  // bodies say where, queries do not
        return;
    }
    if (json && !nlohmann::json::accept(input)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input{reinterpret_cast<const char*>(data) + 1, size - 1};
    switch (data[0] % 10) {
        case 0: check(web::parse_set_theme(input), input, true); break;
        case 1: check(web::parse_set_language(input), input, true); break;
        case 2: check(web::parse_set_delete_data_after_upload(input), input, true); break;
        case 3: check(web::parse_tesselo_credentials(input), input, true); break;
        case 4: check(web::parse_backup_export_options(input), input, true); break;
        case 5: check(web::parse_device_configure_options(input), input, true); break;
        case 6: check(web::parse_device_localize_options(input), input, true); break;
        case 7: check(web::parse_image_page_query(input), input, false); break;
        case 8: check(web::parse_disconnect_query(input), input, false); break;
        default: check(web::parse_model_query(input), input, false); break;
    }
    return 0;
}
