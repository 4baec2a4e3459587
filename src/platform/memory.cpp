#include "platform/memory.hpp"

#include <malloc.h>

namespace kestrino::platform {

void release_free_memory() noexcept { ::malloc_trim(0); }

void bound_allocator_arenas() noexcept { ::mallopt(M_ARENA_MAX, 2); }

}  // namespace kestrino::platform
