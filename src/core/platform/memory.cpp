#include "core/platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ with glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane::memory {

void returnFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void mapLargeBlocks() {
#if defined(__GLIBC__)
    // A fixed threshold also stops glibc from raising it after each free.
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace corvane::memory
