#include "core/platform/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane::memory {

void returnFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace corvane::memory
