// Memory the process asks of the system directly: large read buffers, and
// giving back what it no longer uses, for a process that works in bursts and
// sleeps in between.
#pragma once

#include <cstddef>

namespace corvane::memory {

// Returns the allocator's free pages to the system, in every arena. Does
// nothing where the allocator offers no such call.
void returnFreeMemory();

// From now on every block of 256 KiB or more gets a mapping of its own,
// returned to the system as soon as it is freed, instead of heap space that
// smaller blocks allocated around it keep resident. For processes that run
// for a long time. Does nothing where the allocator has no such setting.
void mapLargeBlocks();

// A block for a large buffer read from start to end. `mapped` is the length
// of its own mapping, 0 when it came from malloc.
struct Block {
    char* data = nullptr;  // null when no memory could be had
    size_t mapped = 0;
};
// At least `bytes`, not initialised. Where the system has transparent huge
// pages (Linux), 2 MiB and more is mapped on its own, aligned to a huge page
// and advised to use them, so a pass over it takes few page faults and TLB
// misses; otherwise malloc.
Block allocateBlock(size_t bytes);
// Frees what allocateBlock gave; a null block is nothing to free.
void releaseBlock(Block block);

}  // namespace corvane::memory
