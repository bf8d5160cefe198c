// Giving memory the process no longer uses back to the system, for a process
// that works in bursts and sleeps in between.
#pragma once

namespace corvane::memory {

// Returns the allocator's free pages to the system, in every arena. Does
// nothing where the allocator offers no such call.
void returnFreeMemory();

}  // namespace corvane::memory
