#pragma once

namespace kestrino::platform {

// Hands the allocator's free memory back to the system (free pages in every arena), so that a
// process that went through a burst of large buffers shrinks again once they are gone. Takes a
// few milliseconds on a large heap: call it when work has drained, not per item.
void release_free_memory() noexcept;

}  // namespace kestrino::platform
