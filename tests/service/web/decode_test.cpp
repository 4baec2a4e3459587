/*
 * Feeds JSON bodies and query strings to the request parsers and compares the decoded values or
 * the exact refusal text. Refusals go through refusal(), which fetches the decoder's record from
 * the error; tests then compare its category, path, message or whole detail. The tables of bad
 * SetTheme bodies and image queries run as parameterised tests, one per row, while the other cases
 * are loops within a test. The texts are compared literally, so a change of wording or of a
 * reported column fails here.
 */
#include "service/web/decode/request_types.hpp"

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace kestrino::service::web {
namespace {

using decode::ErrorCategory;

// The decoder's record of a refusal.
template <class T>
const decode::DecodeError& refusal(const util::Result<T>& decoded) {
    // An error without a record throws, which GoogleTest reports as a failure with the message,
    // instead of dereferencing null.
    const auto* record = decode::decode_error_of(decoded.error());
    if (record == nullptr) throw std::logic_error{"a refusal without its record: " + decoded.error().message()};
    return *record;
}

// One refused body. The name becomes part of the test's name, so it must be unique and hold only
// letters, digits and underscores. Columns start at 1 and start over on each line: in
// {"value":"Dark"} the string's closing quote is column 15, where the unknown variant is reported.
// An empty body gives column 0. A number or null in the enumeration's place counts as syntax, not
// data, though it is valid JSON. In the nesting row five characters precede the brackets, so
// column 133 is the 128th of the 129.
struct BadBody {
    const char* name;
    std::string body;
    ErrorCategory category;
    std::string detail;  // path, message and position as the client reads them
};

// SetTheme bodies that must be refused, each with the exact text after the reply's prefix.
const BadBody kBadThemes[] = {
    {"wrong_case_literal", R"({"value":"Dark"})", ErrorCategory::data,
     "value: unknown variant `Dark`, expected `light` or `dark` at line 1 column 15"},
    {"number_in_enum_slot", R"({"value":1})", ErrorCategory::syntax, "value: expected value at line 1 column 10"},
    {"null_in_enum_slot", R"({"value":null})", ErrorCategory::syntax, "value: expected value at line 1 column 10"},
    {"empty_object", "{}", ErrorCategory::data, "missing field `value` at line 1 column 2"},
    {"duplicate_key", R"({"value":"dark","value":"light"})", ErrorCategory::data,
     "duplicate field `value` at line 1 column 23"},
    {"empty_array", "[]", ErrorCategory::data,
     "invalid length 0, expected struct SetTheme with 1 element at line 1 column 2"},
    {"two_element_array", R"(["dark","light"])", ErrorCategory::syntax, "trailing characters at line 1 column 9"},
    {"bare_string", R"("dark")", ErrorCategory::data, "invalid type: string \"dark\", expected struct SetTheme at line 1 column 6"},
    {"empty_body", "", ErrorCategory::syntax, "EOF while parsing a value at line 1 column 0"},
    {"lone_brace", "{", ErrorCategory::syntax, "EOF while parsing an object at line 1 column 1"},
    {"content_after_value", R"({"value":"dark"} x)", ErrorCategory::syntax, "trailing characters at line 1 column 18"},
    {"trailing_comma", R"({"value":"dark",})", ErrorCategory::syntax, "trailing comma at line 1 column 17"},
    {"missing_colon", R"({"value" "dark"})", ErrorCategory::syntax, "expected `:` at line 1 column 10"},
    {"key_not_string", R"({value:"dark"})", ErrorCategory::syntax, "key must be a string at line 1 column 2"},
    {"misspelt_literal_in_skipped", R"({"x":nul,"value":"dark"})", ErrorCategory::syntax,
     "x: expected ident at line 1 column 9"},
    {"huge_number_in_skipped", R"({"x":1e999,"value":"dark"})", ErrorCategory::syntax,
     "x: number out of range at line 1 column 10"},
    {"object_form_not_null", R"({"value":{"dark":5}})", ErrorCategory::data,
     "value: invalid type: integer `5`, expected unit at line 1 column 18"},
    {"unterminated_string", R"({"value":"da)", ErrorCategory::syntax, "value: EOF while parsing a string at line 1 column 12"},
    {"bad_escape", R"({"value":"d\q"})", ErrorCategory::syntax, "value: invalid escape at line 1 column 13"},
    {"control_character", "{\"value\":\"d\x01\"}", ErrorCategory::syntax,
     "value: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
    {"second_line_position", "{\n  \"value\": \"Dark\"\n}", ErrorCategory::data,
     "value: unknown variant `Dark`, expected `light` or `dark` at line 2 column 17"},
    {"lone_low_surrogate", R"({"value":"\udc00"})", ErrorCategory::syntax,
     "value: lone leading surrogate in hex escape at line 1 column 16"},
    {"high_surrogate_alone", R"({"value":"\ud83dx"})", ErrorCategory::syntax,
     "value: unexpected end of hex escape at line 1 column 17"},
    {"short_hex_escape", R"({"value":"\u00")", ErrorCategory::syntax, "value: EOF while parsing a string at line 1 column 15"},
    {"invalid_utf8", "{\"value\":\"d\xC3\"}", ErrorCategory::syntax, "value: invalid unicode code point at line 1 column 12"},
    {"leading_zero_in_skipped", R"({"x":01,"value":"dark"})", ErrorCategory::syntax, "x: invalid number at line 1 column 7"},
    {"fraction_without_digits", R"({"x":1.,"value":"dark"})", ErrorCategory::syntax, "x: invalid number at line 1 column 8"},
    {"nesting_past_the_limit", "{\"x\":" + std::string(129, '[') + std::string(129, ']') + ",\"value\":\"dark\"}",
     ErrorCategory::syntax, "x: recursion limit exceeded at line 1 column 133"},
};

class BadThemeBody : public testing::TestWithParam<BadBody> {};

TEST_P(BadThemeBody, IsRefusedWithTheClientsText) {
    const auto decoded = parse_set_theme(GetParam().body);
    // Stops the test here on success, since refusal() needs a result that holds an error.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(refusal(decoded).category, GetParam().category);
    EXPECT_EQ(refusal(decoded).detail(), GetParam().detail);
}

// The last argument names each instance after its row, as in
// SetTheme/BadThemeBody.IsRefusedWithTheClientsText/empty_body, so a failure points to its row
// without counting indices.
INSTANTIATE_TEST_SUITE_P(SetTheme, BadThemeBody, testing::ValuesIn(kBadThemes),
                         [](const auto& info) { return std::string{info.param.name}; });

// The forms are a plain string, a struct given as an array of its fields, and an object with the
// literal as key and null as content. The last body adds surrounding blanks and an unknown key,
// whose nested value must be read through to find where it ends.
TEST(DecodeBody, AcceptsTheThreeFormsOfAnEnumerationAndSkipsUnknownKeys) {
    for (const std::string body : {R"({"value":"dark"})", R"(["dark"])", R"({"value":{"dark":null}})",
                                   R"( {"extra":[1,{"a":[true,null,-2.5e3]}],"value":"dark"} )"}) {
        const auto decoded = parse_set_theme(body);
        // The streamed text is evaluated only when the assertion fails, so refusal() isn't called
        // on a success.
        ASSERT_TRUE(decoded.has_value()) << body << ": " << refusal(decoded).detail();
        EXPECT_EQ(decoded->value, config::Theme::Dark) << body;
    }
}

TEST(DecodeBody, ReadsEscapesAndSurrogatePairsInTexts) {
    const auto decoded = parse_tesselo_credentials(R"({"password":"p\"\\\u00e9\ud83d\ude00","email":""})");
    ASSERT_TRUE(decoded.has_value()) << refusal(decoded).detail();
    EXPECT_EQ(decoded->email, "");
    EXPECT_EQ(decoded->password, "p\"\\\xC3\xA9\xF0\x9F\x98\x80");
}

// The position depends on what was found. A scalar is reported at its last character: null fills
// columns 10 to 13, so 13. An array or object is reported just before its opening bracket: [
// stands at 10, so 9. Given as an array, the struct has no key to name, so the path is the index,
// [0].
TEST(DecodeBody, NamesWhatWasFoundInTypeErrors) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"value":null})", "value: invalid type: null, expected a boolean at line 1 column 13"},
        {R"({"value":"true"})", "value: invalid type: string \"true\", expected a boolean at line 1 column 15"},
        {R"({"value":1})", "value: invalid type: integer `1`, expected a boolean at line 1 column 10"},
        {R"({"value":-1.5})", "value: invalid type: floating point `-1.5`, expected a boolean at line 1 column 13"},
        {R"({"value":[]})", "value: invalid type: sequence, expected a boolean at line 1 column 9"},
        {R"([{}])", "[0]: invalid type: map, expected a boolean at line 1 column 1"},
    };
    for (const auto& [body, detail] : cases) {
        const auto decoded = parse_set_delete_data_after_upload(body);
        ASSERT_FALSE(decoded.has_value()) << body;
        EXPECT_EQ(refusal(decoded).category, ErrorCategory::data) << body;
        EXPECT_EQ(refusal(decoded).detail(), detail);
    }
}

TEST(DecodeBody, ChecksIpv4AddressesAndReportsTheFirstMissingField) {
    // Every other field is valid, so a refusal can only come from the address put in here.
    const auto body = [](const std::string& ip) {
        return R"({"name":"n","networkMethod":"DHCP","ip":")" + ip +
               R"(","defaultGateway":"0.0.0.0","subnetMask":"255.255.255.255","username":"u","password":"p"})";
    };
    const auto good = parse_device_configure_options(body("10.0.0.1"));
    ASSERT_TRUE(good.has_value()) << refusal(good).detail();
    EXPECT_EQ(good->network_method, device::NetworkMethod::Dhcp);
    EXPECT_EQ(good->ip.to_string(), "10.0.0.1");
    EXPECT_EQ(good->subnet_mask.to_string(), "255.255.255.255");

    // In turn: a leading zero, a part above 255, a leading blank, too few parts, a trailing dot
    // and a trailing letter. Path and message are compared apart from the position, which shifts
    // with the length of the address.
    for (const std::string bad : {"010.0.0.1", "256.0.0.1", " 10.0.0.1", "10.0.0", "10.0.0.1.", "1.2.3.4x"}) {
        const auto decoded = parse_device_configure_options(body(bad));
        ASSERT_FALSE(decoded.has_value()) << bad;
        EXPECT_EQ(refusal(decoded).path, "ip") << bad;
        EXPECT_EQ(refusal(decoded).message, "invalid IPv4 address syntax") << bad;
    }

    // Both name and password are missing; only name is reported.
    const auto missing = parse_device_configure_options(
        R"({"networkMethod":"DHCP","ip":"1.2.3.4","defaultGateway":"1.2.3.4","subnetMask":"1.2.3.4","username":"u"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(refusal(missing).message, "missing field `name`");

    // The bad literal is refused as it is read, before the many missing fields are noticed. Its
    // closing quote is column 23: the key ends at 16, the colon is 17 and "dhcp" fills 18 to 23.
    const auto method = parse_device_configure_options(R"({"networkMethod":"dhcp"})");
    ASSERT_FALSE(method.has_value());
    EXPECT_EQ(refusal(method).detail(),
              "networkMethod: unknown variant `dhcp`, expected one of `UNKNOWN`, `PERSISTENT_IP`, `DHCP` at line 1 "
              "column 23");

    // In the array form a missing field shows as a wrong length, not by name. With two fields the
    // text says elements; SetTheme's single field gives element.
    const auto short_array = parse_device_localize_options(R"(["u"])");
    ASSERT_FALSE(short_array.has_value());
    EXPECT_EQ(refusal(short_array).message, "invalid length 1, expected struct DeviceLocalizeOptions with 2 elements");
}

// One refused query string. Its detail has the path and message but, unlike a body's, no line and
// column.
struct QueryCase {
    const char* name;
    std::string query;
    std::string detail;
};

// With nothing given, offset is the field reported. The limit in too_large is 2^64, one more than
// 64 unsigned bits can hold. An empty value has its own message, apart from that for a wrong
// character, and a minus sign counts as a wrong character.
const QueryCase kImageQueries[] = {
    {"no_query", "", "missing field `offset`"},
    {"only_offset", "offset=0", "missing field `limit`"},
    {"negative", "offset=-1&limit=1", "offset: invalid digit found in string"},
    {"empty_value", "offset=&limit=1", "offset: cannot parse integer from empty string"},
    {"too_large", "offset=0&limit=18446744073709551616", "limit: number too large to fit in target type"},
    {"duplicate", "offset=1&offset=2&limit=1", "duplicate field `offset`"},
};

class ImageQuery : public testing::TestWithParam<QueryCase> {};

TEST_P(ImageQuery, NamesTheFault) {
    const auto decoded = parse_image_page_query(GetParam().query);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(refusal(decoded).detail(), GetParam().detail);
}

INSTANTIATE_TEST_SUITE_P(Query, ImageQuery, testing::ValuesIn(kImageQueries),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST(DecodeQuery, ReadsValuesAndEnumerationLiterals) {
    // The limit is 2^64 - 1, the largest that fits. %2B is an escaped plus sign, so the offset's
    // text is +7 and reads as 7. The key flag is unknown and has no value; it is skipped. The
    // order of the keys doesn't matter.
    const auto page = parse_image_page_query("limit=18446744073709551615&offset=%2B7&flag");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->offset, 7u);
    EXPECT_EQ(page->limit, 18446744073709551615u);

    // Literals are matched with their case, so keep_data is not KEEP_DATA. With three variants the
    // text says "expected one of"; with two, as for the model query, it joins them with "or".
    const auto mode = parse_disconnect_query("mode=keep_data");
    ASSERT_FALSE(mode.has_value());
    EXPECT_EQ(refusal(mode).detail(),
              "mode: unknown variant `keep_data`, expected one of `FAIL_ON_UNSENT_DATA`, `KEEP_DATA`, `DELETE_DATA`");
    EXPECT_EQ(parse_disconnect_query("mode=DELETE_DATA")->mode, DisconnectMode::DeleteData);
}

// The forms are 32 digits without hyphens, upper case, braces and the urn:uuid: prefix. All must
// decode to the same id, which prints in lower case with hyphens. The braces and colons go into
// the query unescaped.
TEST(DecodeQuery, AcceptsEveryTextFormOfADatasetId) {
    const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const std::string form : {"67e5504410b1426f9247bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                                   "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                   "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
        const auto decoded = parse_model_query("variant=LATEST&datasetId=" + form);
        ASSERT_TRUE(decoded.has_value()) << form << ": " << refusal(decoded).detail();
        EXPECT_EQ(boost::uuids::to_string(decoded->dataset_id), id);
        EXPECT_EQ(decoded->variant, ModelVariant::Latest);
    }
}

TEST(DecodeQuery, DescribesWhatIsWrongWithADatasetId) {
    // Without hyphens the total length is judged, here 31 of 32 digits; with hyphens, the number
    // of groups and then each group's length. The third text still has 32 digits, but its first
    // hyphen is one place early, so group 0 has 7. Groups count from 0, while the position of a
    // wrong character counts from 1: g has 17 characters before it and is reported at 18.
    const std::pair<std::string, std::string> cases[] = {
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8a", "invalid group length in group 4: expected 12, found 13"},
        {"67e55044-10b1-426g-9247-bb680e5fe0c8",
         "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 18"},
    };
    for (const auto& [text, message] : cases) {
        const auto decoded = parse_model_query("datasetId=" + text + "&variant=PRIMARY");
        ASSERT_FALSE(decoded.has_value()) << text;
        EXPECT_EQ(refusal(decoded).detail(), "datasetId: UUID parsing failed: " + message);
    }
    // The dataset id is valid here, so the refusal must come from the lower-case variant.
    const auto variant = parse_model_query("datasetId=67e5504410b1426f9247bb680e5fe0c8&variant=primary");
    ASSERT_FALSE(variant.has_value());
    EXPECT_EQ(refusal(variant).detail(), "variant: unknown variant `primary`, expected `PRIMARY` or `LATEST`");
}

}  // namespace
}  // namespace kestrino::service::web
