#include "platform/memory.hpp"

#include <malloc.h>

namespace kestrino::platform {

void release_free_memory() noexcept { ::malloc_trim(0); }

void bound_allocator_arenas() noexcept { ::mallopt(M_ARENA_MAX, 2); }

void keep_freed_buffers_for_reuse() noexcept {
    // Buffers below this come from the heap, where a freed one is reused: the ceiling the
    // allocator's own adaptive threshold would climb to, fixed so that setting the next one does
    // not turn the adaptation off at its start of 128 KiB (then every frame would be mapped and
    // unmapped anew).
    ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
    // A save queue's worth of 1 MiB frames: free memory at a heap's top goes back to the system
    // only above this, so that frames received and freed in turn reuse the same pages.
    ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

}  // namespace kestrino::platform
