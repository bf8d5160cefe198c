/*
 * Hands out large buffers and tunes how glibc's heap gives memory back. On Linux a request of 2
 * MiB or more gets its own mapping; everything else comes from malloc. Block::mapped carries that
 * choice to releaseBlock, where a nonzero length goes to munmap and 0 goes to free, so a block
 * must come back with both fields unchanged.
 */
#include "core/platform/memory.hpp"

#include <cstdint>
#include <cstdlib>  // defines __GLIBC__ with glibc

#include "core/platform/linux_calls.hpp"
#include "core/platform/portable_fallbacks.hpp"

#if CORVANE_LINUX_CALLS
#include <sys/mman.h>
#endif
#if CORVANE_LINUX_CALLS && defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane {

namespace portable {

memory::Block allocateBlock(size_t bytes) { return {static_cast<char*>(std::malloc(bytes)), 0}; }

void releaseBlock(memory::Block block) { std::free(block.data); }

}  // namespace portable

namespace memory {

void returnFreeMemory() {
#if CORVANE_LINUX_CALLS && defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void mapLargeBlocks() {
#if CORVANE_LINUX_CALLS && defined(__GLIBC__)
    // A fixed threshold also stops glibc from raising it after each free.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

Block allocateBlock(size_t bytes) {
#if CORVANE_LINUX_CALLS
    constexpr size_t kHugePage = size_t{2} << 20;
    if (bytes >= kHugePage) {
        // Rounds up to whole huge pages: 3 MiB becomes 4 MiB, while exactly 2 MiB stays 2 MiB.
        const size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        // Mapped one huge page larger, then trimmed to an aligned range.
        void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) return {};
        const auto start = reinterpret_cast<uintptr_t>(raw);
        // With a length of 4 MiB and a mapping that starts at 5 MiB, `aligned` is 6 MiB and `end`
        // is 11 MiB, so 1 MiB is cut off in front and 1 MiB behind.
        const uintptr_t aligned = (start + kHugePage - 1) & ~(uintptr_t{kHugePage} - 1);
        if (aligned > start) ::munmap(raw, aligned - start);
        const uintptr_t end = start + length + kHugePage;
        if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
        ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);  // advice only
        return {reinterpret_cast<char*>(aligned), length};
    }
#endif
    return portable::allocateBlock(bytes);
}

void releaseBlock(Block block) {
#if CORVANE_LINUX_CALLS
    if (block.mapped > 0) {
        ::munmap(block.data, block.mapped);
        return;
    }
#endif
    portable::releaseBlock(block);
}

}  // namespace memory

}  // namespace corvane
