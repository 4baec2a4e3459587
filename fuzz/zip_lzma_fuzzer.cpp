// A backup archive's entry of LZMA data: the coder's header with the dictionary it asks for, then
// the stream.
#include "zip_entry.hpp"

#include "service/backup/zip/zip_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kestrino::fuzz::decode_entry_input(kestrino::service::backup::zip::kMethodLzma, data, size);
}
