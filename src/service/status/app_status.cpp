/*
 * Turns statuses and device diffs into compact JSON, either as a JSON tree through the to_json
 * functions or as text. For text, status_pieces and append_diff first build the strings that
 * surround the device lists, and StatusTextWriter then puts strings and device records together in
 * turn, in bounded pieces or all at once. The lists hold bare pointers to the records, so the
 * devices must stay alive and in place until the writing is done. Both ways name the same keys in
 * the same order, so a part added to one belongs in the other.
 */
#include "service/status/app_status.hpp"

#include "service/device/device_json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <utility>

namespace kestrino::service::status {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
void put_if_present(Json& j, const char* key, const std::optional<T>& part) {
    if (part) j[key] = *part;
}

std::string dump_compact(const Json& j) {
    // Device-supplied texts may hold any bytes; a bad byte must not lose the whole status.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A status text cut at its device lists: the records go between the texts.
struct Pieces {
    // One empty text from the start, so that text() has something to append to before the first
    // list.
    std::vector<std::string> texts{1};
    std::vector<DeviceDiffRefs::List> lists;

    std::string& text() { return texts.back(); }
    // Ends the current text with the opening bracket and starts the next with the closing one,
    // which keeps `texts` one longer than `lists`. A diff with `list` and `updated` gives the
    // texts {"list":[ then ],"updated":[ then ]} around two lists.
    void list(DeviceDiffRefs::List records) {
        text() += '[';
        lists.push_back(std::move(records));
        texts.emplace_back("]");
    }
};

// The texts below are those of the trees' compact dumps, written member by member: the device
// lists, a fleet's records every second, go through the device writer instead of a tree.
class Members {
public:
    // Writes one JSON object for as long as it lives: the brace opens here and closes in the
    // destructor. The closing brace goes to whatever text is last by then, which differs from the
    // first one once a list has been added. A nested object must therefore end before the next key
    // of the outer one.
    explicit Members(Pieces& out) : out_{out} { out_.text() += '{'; }
    ~Members() { out_.text() += '}'; }
    Members(const Members&) = delete;
    Members& operator=(const Members&) = delete;

    // Starts a member; its value follows. The keys are ASCII names that need no escape.
    Pieces& key(std::string_view name) {
        // This reference is good only until a list is added, since that may move the texts; so the
        // caller gets the Pieces, not the string.
        auto& text = out_.text();
        if (!first_) text += ',';
        first_ = false;
        text += '"';
        text += name;
        text += "\":";
        return out_;
    }
    template <class T>
    void put_if_present(std::string_view name, const std::optional<T>& part) {
        if (part) key(name).text() += dump_compact(Json(*part));
    }
    // Chosen over the template for device lists, being the non-template match. The pointers are
    // stored for the writer and no JSON is made of them here.
    void put_if_present(std::string_view name, const std::optional<DeviceDiffRefs::List>& records) {
        if (records) key(name).list(*records);
    }

private:
    Pieces& out_;
    bool first_ = true;
};

void append_diff(Pieces& out, const DeviceDiffRefs& diff) {
    Members m{out};
    m.put_if_present("list", diff.list);
    m.put_if_present("added", diff.added);
    m.put_if_present("removed", diff.removed);
    m.put_if_present("updated", diff.updated);
}

Pieces status_pieces(const AppStatus& status, const std::optional<DeviceDiffRefs>& devices) {
    Pieces out;
    {
        // The inner block makes the destructor append the last brace before `out` is returned.
        Members m{out};
        if (status.theme) m.key("theme").text() += dump_compact(Json(config::theme_name(*status.theme)));
        m.put_if_present("language", status.language);
        m.put_if_present("languages", status.languages);
        m.put_if_present("version", status.version);
        m.put_if_present("autoScanner", status.auto_scanner);
        m.put_if_present("nics", status.nics);
        // append_diff closes its own object before it returns, so the keys after this one land in
        // the outer object again.
        if (devices) append_diff(m.key("devices"), *devices);
        m.put_if_present("storage", status.storage);
        m.put_if_present("backup", status.backup);
        m.put_if_present("tesselo", status.tesselo);
        m.put_if_present("notifications", status.notifications);
        m.put_if_present("protocolState", status.protocol_state);
    }
    return out;
}

// An absent list stays absent and loses its key, while an empty one stays present and is written
// as []. The pointers lead into the caller's vector, which must not be changed or destroyed while
// they are in use.
std::optional<DeviceDiffRefs::List> refs_of(const std::optional<std::vector<device::Device>>& devices) {
    if (!devices) return std::nullopt;
    DeviceDiffRefs::List refs;
    refs.reserve(devices->size());
    for (const auto& d : *devices) refs.push_back(&d);
    return refs;
}

DeviceDiffRefs refs_of(const DeviceDiff& diff) {
    return DeviceDiffRefs{.list = refs_of(diff.list),
                          .added = refs_of(diff.added),
                          .removed = refs_of(diff.removed),
                          .updated = refs_of(diff.updated)};
}

void append_status(std::string& out, const AppStatus& status) {
    StatusTextWriter writer{status, status.devices ? std::optional{refs_of(*status.devices)} : std::nullopt};
    writer.rest(out);
}

}  // namespace

std::vector<DeviceRecord> device_records(std::vector<device::Device> devices) {
    std::vector<DeviceRecord> records;
    records.reserve(devices.size());
    for (auto& d : devices) records.push_back(std::make_shared<const device::Device>(std::move(d)));
    return records;
}

bool operator==(const StatusSnapshot& a, const StatusSnapshot& b) {
    // Snapshots share the records of unchanged devices, so the pointer test spares most of the
    // deep comparisons when two of them are close in time.
    const auto same_record = [](const DeviceRecord& x, const DeviceRecord& y) { return x == y || *x == *y; };
    return std::equal(a.devices.begin(), a.devices.end(), b.devices.begin(), b.devices.end(), same_record) &&
           a.theme == b.theme && a.language == b.language && a.languages == b.languages && a.version == b.version &&
           a.auto_scanner == b.auto_scanner && a.nics == b.nics && a.storage == b.storage && a.backup == b.backup &&
           a.tesselo == b.tesselo && a.notifications == b.notifications && a.protocol_state == b.protocol_state;
}

// All parts but the devices are turned into text here, so `status` itself may be a temporary; only
// the device records are read later.
StatusTextWriter::StatusTextWriter(const AppStatus& status, std::optional<DeviceDiffRefs> devices) {
    auto pieces = status_pieces(status, devices);
    texts_ = std::move(pieces.texts);
    lists_ = std::move(pieces.lists);
}

StatusTextWriter::StatusTextWriter(std::vector<std::string> texts, std::vector<DeviceDiffRefs::List> lists)
    : texts_{std::move(texts)}, lists_{std::move(lists)} {}

// Resumes where the last call stopped, from piece_, record_ and in_list_. `size` counts only the
// bytes this call adds, and is checked between records, so a surrounding text is also written
// whole, whatever its length. `size` must be above zero, or nothing is appended and done() never
// comes true.
void StatusTextWriter::next(std::string& out, std::size_t size) {
    const auto start = out.size();
    const auto room = [&] { return out.size() - start < size; };
    while (!done() && room()) {
        if (!in_list_) {
            out += texts_[piece_];
            // Remembered across calls: if the text alone uses up the room, the next call goes on
            // with the records and does not repeat it.
            in_list_ = true;
        }
        if (piece_ == lists_.size()) {  // the last text has no list after it
            // With one list there are two texts: after the second, piece_ goes from 1 to 2, which
            // done() compares with the number of texts. Leaving here also keeps lists_[piece_] in
            // range.
            ++piece_;
            break;
        }
        const auto& records = lists_[piece_];
        for (; record_ < records.size() && room(); ++record_) {
            // The comma goes before a record, not after it, so a piece may end after any record
            // and the next one begins with the comma.
            if (record_ > 0) out += ',';
            device::append_device_json(out, *records[record_]);
        }
        // Also true at once for an empty list, which leaves just the brackets of the texts around
        // it.
        if (record_ == records.size()) {
            ++piece_;
            record_ = 0;
            in_list_ = false;
        }
    }
}

void StatusTextWriter::rest(std::string& out) {
    while (!done()) next(out, std::string::npos);
}

// Only pointers to the devices are gathered, so no device is copied. The other parts are copied
// into a temporary AppStatus that is gone once the writer has made its texts.
StatusTextWriter full_status_writer(const StatusSnapshot& s) {
    DeviceDiffRefs::List list;
    list.reserve(s.devices.size());
    for (const auto& d : s.devices) list.push_back(d.get());
    return StatusTextWriter{AppStatus{.theme = s.theme,
                                      .language = s.language,
                                      .languages = s.languages,
                                      .version = s.version,
                                      .auto_scanner = s.auto_scanner,
                                      .nics = s.nics,
                                      .devices = std::nullopt,
                                      .storage = s.storage,
                                      .backup = s.backup,
                                      .tesselo = s.tesselo,
                                      .notifications = s.notifications,
                                      .protocol_state = s.protocol_state},
                            DeviceDiffRefs{.list = std::move(list)}};
}

void full_status_to_json(const StatusSnapshot& snapshot, std::string& out) {
    auto writer = full_status_writer(snapshot);
    writer.rest(out);
}

AppStatus app_status_from_snapshot(const StatusSnapshot& s) {
    std::vector<device::Device> devices;
    devices.reserve(s.devices.size());
    // Copies each device, because a DeviceDiff owns its devices; full_status_writer gives the same
    // text without these copies.
    for (const auto& d : s.devices) devices.push_back(*d);
    return AppStatus{
        .theme = s.theme,
        .language = s.language,
        .languages = s.languages,
        .version = s.version,
        .auto_scanner = s.auto_scanner,
        .nics = s.nics,
        .devices = DeviceDiff{.list = std::move(devices)},
        .storage = s.storage,
        .backup = s.backup,
        .tesselo = s.tesselo,
        .notifications = s.notifications,
        .protocol_state = s.protocol_state,
    };
}

void to_json(Json& j, const DeviceDiff& diff) {
    j = Json::object();
    put_if_present(j, "list", diff.list);
    put_if_present(j, "added", diff.added);
    put_if_present(j, "removed", diff.removed);
    put_if_present(j, "updated", diff.updated);
}

void to_json(Json& j, const AppStatus& status) {
    // Set first, so that a status without any part becomes {} and not null.
    j = Json::object();
    if (status.theme) j["theme"] = config::theme_name(*status.theme);
    put_if_present(j, "language", status.language);
    put_if_present(j, "languages", status.languages);
    put_if_present(j, "version", status.version);
    put_if_present(j, "autoScanner", status.auto_scanner);
    put_if_present(j, "nics", status.nics);
    put_if_present(j, "devices", status.devices);
    put_if_present(j, "storage", status.storage);
    put_if_present(j, "backup", status.backup);
    put_if_present(j, "tesselo", status.tesselo);
    put_if_present(j, "notifications", status.notifications);
    put_if_present(j, "protocolState", status.protocol_state);
}

// The text starts at the diff's own object, with no status around it, hence the writer's private
// constructor that takes finished pieces. A diff without lists gives {}.
std::string device_diff_to_json(const DeviceDiff& diff) {
    Pieces pieces;
    append_diff(pieces, refs_of(diff));
    StatusTextWriter writer{std::move(pieces.texts), std::move(pieces.lists)};
    std::string out;
    writer.rest(out);
    return out;
}

void app_status_to_json(const AppStatus& status, std::string& out) { append_status(out, status); }

void app_status_to_json(const AppStatus& status, std::vector<std::uint8_t>& out) {
    std::string text;
    append_status(text, status);
    // Added at the end, so bytes already in `out` are kept.
    out.insert(out.end(), text.begin(), text.end());
}

}  // namespace kestrino::service::status
