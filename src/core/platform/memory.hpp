// Giving memory the process no longer uses back to the system, for a process
// that works in bursts and sleeps in between.
#pragma once

namespace corvane::memory {

// Returns the allocator's free pages to the system, in every arena. Does
// nothing where the allocator offers no such call.
void returnFreeMemory();

// From now on every block of 256 KiB or more gets a mapping of its own,
// returned to the system as soon as it is freed, instead of heap space that
// smaller blocks allocated around it keep resident. For processes that run
// for a long time. Does nothing where the allocator has no such setting.
void mapLargeBlocks();

}  // namespace corvane::memory
