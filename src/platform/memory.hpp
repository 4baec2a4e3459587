#pragma once

namespace kestrino::platform {

// Hands the allocator's free memory back to the system (free pages in every arena), so that a
// process that went through a burst of large buffers shrinks again once they are gone. Takes a
// few milliseconds on a large heap: call it when work has drained, not per item.
void release_free_memory() noexcept;

// Keeps the allocator to a few arenas: one per thread that ever allocated would keep each
// thread's freed memory apart and the process larger than its live data. Call first in main.
void bound_allocator_arenas() noexcept;

}  // namespace kestrino::platform
