// Feeds arbitrary payloads to the verification pass of device messages, which every frame a
// device sends goes through. Beyond crashes and sanitizer findings it reads every field of a
// message that passes, through the generated accessors, as the hub and the storage service do:
// whatever verifies must be safe to read in place.

#include "device_message/message_schema.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

namespace fbs = kestrino::fbs;
namespace device_message = kestrino::device_message;

std::size_t sink = 0;

void touch(const flatbuffers::String* s) {
    if (s) sink += s->size() + static_cast<unsigned char>(s->c_str()[s->size()]);
}

void touch(const flatbuffers::Vector<flatbuffers::Offset<flatbuffers::String>>* strings) {
    if (!strings) return;
    for (const auto* s : *strings) touch(s);
}

void read_image(const fbs::ProcessingInstanceImageData& data) {
    const auto* image = data.data_as_ImageDataV1();
    if (!image) return;
    touch(image->uuid());
    touch(image->camera_article_number());
    touch(image->camera_serial_number());
    touch(image->uploader_article_number());
    touch(image->uploader_serial_number());
    touch(image->uploader_user_defined_name());
    touch(image->target_dataset_id());
    touch(image->tags());
    sink += image->width() + image->height() + image->channels() + static_cast<std::size_t>(image->data_format());
    for (const auto byte : *image->data()) sink += byte;
    if (const auto* metadata = image->metadata()) {
        for (const auto* entry : *metadata) {
            touch(entry->key());
            touch(entry->value());
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Frames are copied to an aligned buffer before they are read, as the receiver loop does.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const auto verified = device_message::verify_message(bytes);
    if (!verified) {
        if (verified.error().message().empty()) std::abort();
        return 0;
    }
    const auto& envelope = **verified;
    switch (envelope.message_type()) {
        case fbs::Message::ProcessingInstanceStatus: {
            const auto* status = envelope.message_as_ProcessingInstanceStatus();
            sink += status->id() + status->value() + status->state();
            touch(status->info());
            break;
        }
        case fbs::Message::ProcessingInstanceImageData:
            read_image(*envelope.message_as_ProcessingInstanceImageData());
            break;
        case fbs::Message::ProcessInstanceMessageImageDataTransferStatus:
            sink += envelope.message_as_ProcessInstanceMessageImageDataTransferStatus()->status();
            break;
        case fbs::Message::ProcessingInstanceModelDownloadStart: {
            const auto* start = envelope.message_as_ProcessingInstanceModelDownloadStart();
            touch(start->serial_number());
            touch(start->article_number());
            if (auto request = device_message::parse_model_download_start(*start)) sink += request->node_uuid.size();
            break;
        }
        case fbs::Message::ProcessingInstanceModelDownloadCancel: {
            const auto* cancel = envelope.message_as_ProcessingInstanceModelDownloadCancel();
            touch(cancel->node_uuid());
            touch(cancel->serial_number());
            touch(cancel->article_number());
            break;
        }
        default: break;
    }
    return 0;
}
