#pragma once

#include <boost/uuid/uuid.hpp>

#include <optional>
#include <string_view>

namespace kestrino::util {

// A UUID in one of its standard text forms: hyphenated (8-4-4-4-12), 32 digits without hyphens,
// hyphenated in braces, or hyphenated after "urn:uuid:"; hexadecimal digits in either case.
std::optional<boost::uuids::uuid> parse_uuid(std::string_view text);

}  // namespace kestrino::util
