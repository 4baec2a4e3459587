#include "platform/memory.hpp"

#include <malloc.h>

namespace kestrino::platform {

void release_free_memory() noexcept { ::malloc_trim(0); }

}  // namespace kestrino::platform
