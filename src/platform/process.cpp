#include "platform/process.hpp"

#include <unistd.h>

namespace kestrino::platform {

long process_id() { return static_cast<long>(::getpid()); }

}  // namespace kestrino::platform
