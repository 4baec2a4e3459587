#pragma once

namespace kestrino::platform {

// Hands the allocator's free memory back to the system (free pages in every arena), so that a
// process that went through a burst of large buffers shrinks again once they are gone. Takes a
// few milliseconds on a large heap: call it when work has drained, not per item.
void release_free_memory() noexcept;

// Keeps the allocator to a few arenas: one per thread that ever allocated would keep each
// thread's freed memory apart and the process larger than its live data. Call first in main.
void bound_allocator_arenas() noexcept;

// Keeps freed large buffers, such as received image frames, in the heap for the next ones instead
// of giving each back to the system at once and faulting fresh pages in for the one after: a
// burst of 1 MiB frames otherwise pays a page fault for every few KiB it receives. Free memory
// stays up to a burst's worth at the top of each heap until release_free_memory(), which the
// storage service calls once saving has rested. Call first in main.
void keep_freed_buffers_for_reuse() noexcept;

}  // namespace kestrino::platform
