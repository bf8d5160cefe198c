// Whether this build calls what only the Linux kernel and glibc offer
// (pipe2, statx, eventfd, renameat2, CLOCK_BOOTTIME, MSG_NOSIGNAL,
// transparent huge pages, malloc_trim, /proc). Only the files of
// core/platform ask; everything else calls their functions.
//
// Every such call has a portable fallback (portable_fallbacks.hpp), which
// macOS and other systems use. The fallbacks are compiled on every platform,
// so the tests run them on Linux too, and a build configured with
// CORVANE_PORTABLE_ONLY=ON defines the Linux calls away altogether to run the
// whole suite on the fallbacks.
#pragma once

#if defined(__linux__) && !defined(CORVANE_PORTABLE_ONLY)
#define CORVANE_LINUX_CALLS 1
#else
#define CORVANE_LINUX_CALLS 0
#endif
