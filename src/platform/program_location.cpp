/*
 * Finds the program's folder by reading the kernel's link to the running executable; a failed read
 * becomes the returned error.
 */
#include "platform/program_location.hpp"

namespace kestrino::platform {

util::Result<std::filesystem::path> program_dir() {
    std::error_code ec;
    auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return util::Error::from_system(ec);
    return util::Result<std::filesystem::path>{boost::system::in_place_value, program.parent_path()};
}

}  // namespace kestrino::platform
