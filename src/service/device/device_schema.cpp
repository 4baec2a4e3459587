/*
 * Builds the API document's description of a device record and of the two nested records it refers
 * to. device_schema describes the outer object and points to the cloud part by name;
 * ai_features_schema supplies the definitions behind those names. The names in the references and
 * in the appended entries must therefore match exactly, and a caller that publishes the device
 * schema needs both functions. Property names and order are written out by hand, so a change to a
 * record's JSON form has to be repeated here.
 */
#include "service/device/device_schema.hpp"

namespace kestrino::service::device {

namespace {

using schema::Required;
using schema::Schema;

// Date-times and addresses are plain strings; only their examples show the form.
constexpr const char* kDateTimeExample = "2022-01-20T13:44:12";

// Shorthand for a string property that carries an example; the example only illustrates and does
// not restrict the value.
Schema string_with(const char* example) { return Schema::string().example(example); }

// The error text is required although it may be empty: the record holds it as a plain string, with
// empty meaning no error.
Schema device_tesselo_status_schema() {
    return Schema::object()
        .property("isRegistered", Schema::boolean().example(true), Required::yes)
        .property("error", string_with(""), Required::yes);
}

// The three properties that are not required are the ones the record holds as optional values. Of
// these only kestrinoIp is also declared nullable; the two date-times are declared as plain
// strings.
Schema ai_features_object_schema() {
    return Schema::object()
        .property("kestrinoIp", Schema::nullable("string").example("127.0.0.1"), Required::no)
        .property("isConnectedToLocalKestrino", Schema::boolean().example(true), Required::yes)
        .property("tesseloStatus", Schema::ref("DeviceTesseloStatus"), Required::yes)
        .property("lastImageReceivedByKestrino", string_with(kDateTimeExample), Required::no)
        .property("lastDataExchangedWithTesselo", string_with(kDateTimeExample), Required::no);
}

}  // namespace

// The properties follow the member order of Device. The internal should_process has no entry, and
// dev_type is described as "type". Only aiFeatures is not required, and it may also be null,
// matching a device without a cloud part. networkMethod is described as a plain string, so the set
// of wire names is not listed here.
Schema device_schema() {
    return Schema::object()
        .property("id", string_with("id_dev_0"), Required::yes)
        .property("name", string_with("Dummy Device"), Required::yes)
        .property("hwVersion", string_with("rev. 0"), Required::yes)
        .property("fwVersion", string_with("1.0.0"), Required::yes)
        .property("articleNumber", string_with("DevModel_0"), Required::yes)
        .property("serialNumber", string_with("1234"), Required::yes)
        .property("manufactureDate", string_with(kDateTimeExample), Required::yes)
        .property("manufacturer", string_with("Manufacturer"), Required::yes)
        .property("type", string_with(""), Required::yes)
        .property("url", string_with(""), Required::yes)
        .property("networkMethod", string_with("PERSISTENT_IP"), Required::yes)
        .property("deviceState", string_with("ACTIVE"), Required::yes)
        // The example is the list's own: an empty list, not a list as the example of a text.
        .property("statusStringDetails",
                  Schema::array(Schema::string()).example(nlohmann::ordered_json::array()), Required::yes)
        .property("supportsDHCP", Schema::boolean(), Required::yes)
        .property("supportsPersistentIP", Schema::boolean(), Required::yes)
        .property("supportsLocalize", Schema::boolean(), Required::yes)
        .property("mac", string_with("11:11:11:11:11:00"), Required::yes)
        .property("ip", string_with("0.31.44.0"), Required::yes)
        .property("subnetMask", string_with("255.255.255.255"), Required::yes)
        .property("defaultGateway", string_with("0.0.0.0"), Required::yes)
        .property("isProcessing", Schema::boolean(), Required::yes)
        .property("isRebooting", Schema::boolean(), Required::yes)
        .property("isMissing", Schema::boolean(), Required::yes)
        .property("isFavorite", Schema::boolean(), Required::yes)
        .property("isAccessible", Schema::boolean(), Required::yes)
        .property("isAuthentication", Schema::boolean(), Required::yes)
        .property("ipOfAssociatedNic", string_with("0.2.2.3"), Required::yes)
        .property("lastSeen", string_with(kDateTimeExample), Required::yes)
        .property("processingStartedTime", string_with(kDateTimeExample), Required::yes)
        .property("supportsAI", Schema::boolean(), Required::yes)
        .property("aiFeatures", Schema::one_of({Schema::null(), Schema::ref("AiFeatures")}), Required::no);
}

// Appends without looking for entries of the same name, so a second call on one list adds both
// again. AiFeatures itself refers to DeviceTesseloStatus, which is why the second entry is needed
// even though Device never names it directly.
void ai_features_schema(schema::NamedSchemas& schemas) {
    schemas.push_back({"AiFeatures", ai_features_object_schema()});
    schemas.push_back({"DeviceTesseloStatus", device_tesselo_status_schema()});
}

}  // namespace kestrino::service::device
