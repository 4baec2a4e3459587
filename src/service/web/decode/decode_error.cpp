/*
 * Turns a decoding failure into readable text and into an error that carries both that text and
 * the record, so a caller can show the one and inspect the other.
 */
#include "service/web/decode/decode_error.hpp"

#include <fmt/format.h>

namespace kestrino::service::web::decode {

std::string DecodeError::detail() const {
    std::string out;
    if (!path.empty()) out = path + ": ";
    out += message;
    if (position) out += fmt::format(" at line {} column {}", position->line, position->column);
    return out;
}

util::Error decode_failure(DecodeError error) {
    // Taken before the record is moved into the error below, which may leave its strings empty.
    auto text = error.detail();
    return util::Error{std::move(text), util::ErrorKind::invalid_input}.with_detail(std::move(error));
}

const DecodeError* decode_error_of(const util::Error& error) noexcept { return error.detail<DecodeError>(); }

std::string unknown_variant(std::string_view received, const std::string_view* literals, std::size_t count) {
    std::string out = fmt::format("unknown variant `{}`, expected ", received);
    if (count == 1) return out + fmt::format("`{}`", literals[0]);
    if (count == 2) return out + fmt::format("`{}` or `{}`", literals[0], literals[1]);
    // A count of zero also ends up here and gives "expected one of " with nothing after it.
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) out += fmt::format("{}`{}`", i == 0 ? "" : ", ", literals[i]);
    return out;
}

}  // namespace kestrino::service::web::decode
