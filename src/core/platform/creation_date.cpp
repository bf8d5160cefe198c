#include "core/platform/creation_date.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "core/platform/linux_calls.hpp"

namespace corvane {

std::optional<SystemTime> fileCreationDate(const std::string& path) {
#if CORVANE_LINUX_CALLS && defined(STATX_BTIME)
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
    // The kernel sets the bit only when the file system really knows the birth time.
    if ((stx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::seconds(stx.stx_btime.tv_sec) + std::chrono::nanoseconds(stx.stx_btime.tv_nsec)));
#elif defined(__APPLE__)
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        std::chrono::seconds(st.st_birthtimespec.tv_sec) + std::chrono::nanoseconds(st.st_birthtimespec.tv_nsec)));
#else
    // POSIX keeps no birth time.
    (void)path;
    return std::nullopt;
#endif
}

}  // namespace corvane
