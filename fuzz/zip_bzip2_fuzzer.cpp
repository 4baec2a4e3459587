// A backup archive's entry of bzip2 data: streams one after another, until the stated size.
#include "zip_entry.hpp"

#include "service/backup/zip/zip_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return kestrino::fuzz::decode_entry_input(kestrino::service::backup::zip::kMethodBzip2, data, size);
}
