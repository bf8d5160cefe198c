/*
 * Reads, replaces, creates and swaps files through POSIX calls, and takes paths apart as plain
 * text. Reading opens the file first and judges the open descriptor, so the outcome is a FileRead
 * status that error() can turn into an exception. Both writers start from the synced temporary
 * file of writeTemporaryBeside and differ in the last step: a rename replaces the target, a link
 * refuses a name that exists. isAbandonedTemporary parses the names that temporaryNameBeside
 * builds, so the two must change together.
 */
#include "core/platform/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/platform/error.hpp"
#include "core/platform/linux_calls.hpp"
#include "core/platform/portable_fallbacks.hpp"

#if CORVANE_LINUX_CALLS
#include <sys/syscall.h>
#endif
#if defined(__APPLE__)
#include <stdio.h>  // renamex_np
#endif

namespace corvane::files {

namespace {

// Owns one descriptor and closes it on every return path of readRegularFile; -1 means there is
// nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

std::string temporaryNameBeside(const std::string& path) {
    // Unique within the folder: pid plus a random suffix. The rename that
    // follows is atomic only within one file system, hence the same folder.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    // The longest suffix is 5 characters for the marker, 10 for a positive 32-bit pid, 1 dash and
    // 16 digits, 32 in all, so 40 leaves room for the terminator.
    char suffix[40];
    std::snprintf(suffix, sizeof suffix, ".tmp-%d-%016llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(rng()));
    return path + suffix;
}

}  // namespace

FileError FileRead::error(const std::string& path) const {
    switch (status) {
        case Status::notRegular:
            // A folder leaves the switch to get the system's own text for EISDIR; other special
            // files have errorNumber 0 and need the fixed reason.
            if (errorNumber == EISDIR) break;
            return FileError("read", path, errorNumber, "not a regular file");
        case Status::tooLarge: return FileError("read", path, EFBIG);
        case Status::linked: return linkRefused("read", path);
        case Status::ok:
        case Status::absent:
        case Status::failed: break;
    }
    // EIO replaces a zero errorNumber, whose system text would describe a success.
    return FileError("read", path, errorNumber != 0 ? errorNumber : EIO);
}

FileError linkRefused(const std::string& operation, const std::string& path) {
    return FileError(operation, path, ELOOP, "it is a symbolic link, which corvane does not follow for its own files");
}

bool isAbandonedTemporary(std::string_view name) {
    // "<target>.tmp-<pid>-<16 hex digits>", as temporaryNameBeside makes it.
    constexpr size_t kHexDigits = 16;
    // The last marker counts, because the target's own name may contain ".tmp-" too. A marker at
    // position 0 leaves no target name and is rejected.
    const size_t marker = name.rfind(".tmp-");
    if (marker == std::string_view::npos || marker == 0) return false;
    const std::string_view rest = name.substr(marker + 5);
    const size_t dash = rest.find('-');
    // For "1234-00ff00ff00ff00ff" dash is 4 and the size 21, which leaves 21 - 4 - 1 = 16 digits.
    // At most nine pid digits keep the value below one billion, so neither the long nor a 32-bit
    // pid_t overflows.
    if (dash == 0 || dash == std::string_view::npos || dash > 9 || rest.size() - dash - 1 != kHexDigits) return false;
    long pid = 0;
    for (char c : rest.substr(0, dash)) {
        if (c < '0' || c > '9') return false;
        pid = pid * 10 + (c - '0');
    }
    for (char c : rest.substr(dash + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    // Pid 0 would make kill ask about the caller's own process group instead of one process.
    if (pid <= 0) return false;
    // A process that exists (EPERM: it exists but is another user's) may
    // still rename its file.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

FileRead readRegularFile(const std::string& path, size_t maxBytes, Links links) {
    FileRead result;
    Fd f;
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::refuse ? O_NOFOLLOW : 0));
    if (f.fd < 0) {
        result.errorNumber = errno;
        result.status = (errno == ENOENT || errno == ENOTDIR) ? FileRead::Status::absent : FileRead::Status::failed;
        // O_NOFOLLOW fails with ELOOP on a link (a few systems say EMLINK).
        if (links == Links::refuse && (errno == ELOOP || errno == EMLINK)) {
            // ELOOP also arises from a cycle of links among the parent folders, so lstat confirms
            // that the last component itself is a link; otherwise the status stays failed.
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) result.status = FileRead::Status::linked;
        }
        return result;
    }
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) {
        // The status is still failed, the default of FileRead, here and after a read error below.
        result.errorNumber = errno;
        return result;
    }
    // Checked on the descriptor and not the path, so a file exchanged after the open cannot change
    // the answer.
    if (!S_ISREG(st.st_mode)) {
        result.status = FileRead::Status::notRegular;
        result.errorNumber = S_ISDIR(st.st_mode) ? EISDIR : 0;
        return result;
    }
    if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > maxBytes) {
        result.status = FileRead::Status::tooLarge;
        return result;
    }
    // The size from fstat is a hint only: the file may grow or shrink while it
    // is read, so the limit is checked against what the reads deliver.
    std::string& buffer = result.bytes;
    // The extra byte lets the end of the file show without growing the buffer, and shows when the
    // limit is passed. A 10-byte file under a limit of 100 gets 11 bytes: one read delivers 10,
    // the next returns 0.
    buffer.resize(std::min<size_t>(static_cast<size_t>(st.st_size), maxBytes) + 1);
    size_t used = 0;
    for (;;) {
        if (used == buffer.size()) {
            if (used > maxBytes) {
                result.status = FileRead::Status::tooLarge;
                buffer.clear();
                return result;
            }
            // Here used is at most maxBytes, so the buffer grows by at least one byte and read is
            // never asked for zero bytes, which would look like the end of the file. With a limit
            // of 10, a full buffer of 8 grows to 11, not 16.
            buffer.resize(std::min(buffer.size() * 2, maxBytes + 1));
        }
        const ssize_t n = ::read(f.fd, buffer.data() + used, buffer.size() - used);
        if (n < 0) {
            if (errno == EINTR) continue;
            result.errorNumber = errno;
            buffer.clear();
            return result;
        }
        if (n == 0) break;
        used += static_cast<size_t>(n);
    }
    if (used > maxBytes) {
        result.status = FileRead::Status::tooLarge;
        buffer.clear();
        return result;
    }
    buffer.resize(used);
    result.status = FileRead::Status::ok;
    return result;
}

std::optional<std::string> readAll(const std::string& path) {
    // One below the maximum, because readRegularFile computes maxBytes + 1, which would otherwise
    // wrap to 0.
    FileRead read = readRegularFile(path, std::numeric_limits<size_t>::max() - 1);
    if (!read.ok()) return std::nullopt;
    return std::move(read.bytes);
}

namespace {

// Writes all of `data`, syncs and closes `fd` (always); 0, or the errno of
// the first step that failed.
int writeSyncClose(int fd, std::string_view data) {
    int error = 0;
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0 && error == 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            // An interrupted write took nothing, so the loop repeats it with the same position;
            // any other error ends the loop through its condition.
            if (errno != EINTR) error = errno;
            continue;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    // The descriptor is closed even after a failure, but an earlier error takes precedence over
    // one from close.
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

// A new, complete and synced file beside `path` holding `data`; its name.
// Throws FileError naming `path` and leaves nothing behind on failure.
std::string writeTemporaryBeside(const std::string& path, std::string_view data, unsigned mode) {
    const std::string temporary = temporaryNameBeside(path);
    // O_EXCL makes the open fail if the name is taken, even by a symbolic link, so no existing
    // file is written to. The process's umask still narrows mode.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) throw FileError("write", path, errno);
    if (const int error = writeSyncClose(fd, data); error != 0) {
        ::unlink(temporary.c_str());
        throw FileError("write", path, error);
    }
    return temporary;
}

}  // namespace

void writeAtomically(const std::string& path, std::string_view data, unsigned mode) {
    const std::string temporary = writeTemporaryBeside(path, data, mode);
    // rename acts on the name itself: a symbolic link at path is replaced and its target stays as
    // it was.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw FileError("write", path, error);
    }
}

bool createExclusively(const std::string& path, std::string_view data, unsigned mode) {
    const std::string temporary = writeTemporaryBeside(path, data, mode);
    // After a successful link the finished file has two names, so removing the temporary one
    // leaves path intact.
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int error = linked == 0 ? 0 : errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return true;
    if (error == EEXIST) return false;
    // Only errors that can mean hard links are unavailable go on to the direct creation below;
    // others, such as a full disk, are reported.
    if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != ENOSYS)
        throw FileError("write", path, error);
    // A file system without hard links: create the name itself exclusively.
    // A reader may then meet the file before its content is complete.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw FileError("write", path, errno);
    }
    if (const int writeError = writeSyncClose(fd, data); writeError != 0) {
        ::unlink(path.c_str());
        throw FileError("write", path, writeError);
    }
    return true;
}

void swapPaths(const std::string& staged, const std::string& installed) {
#if CORVANE_LINUX_CALLS && defined(SYS_renameat2)
    constexpr unsigned renameExchange = 1U << 1;  // RENAME_EXCHANGE
    if (::syscall(SYS_renameat2, AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), renameExchange) == 0) return;
    // ENOSYS means the kernel lacks the call and EINVAL can mean the file system lacks the
    // exchange; both go on to plain renames. Other errors are final.
    if (errno != ENOSYS && errno != EINVAL) throw FileError("replace", installed, errno);
#elif defined(__APPLE__)
    if (::renamex_np(staged.c_str(), installed.c_str(), RENAME_SWAP) == 0) return;
    if (errno != ENOTSUP && errno != EINVAL) throw FileError("replace", installed, errno);
#endif
    portable::swapByRenames(staged, installed);
}

void createDirectories(const std::string& path, unsigned mode) {
    if (path.empty()) return;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return;
        throw FileError("create folder", path, ENOTDIR);
    }
    const std::string parent = parentPath(path);
    // Parents come first, since mkdir creates one level only. The comparison stops the recursion
    // at "/" and ".", which are their own parents.
    if (!parent.empty() && parent != path) createDirectories(parent, mode);
    // EEXIST is accepted because another process may have made the folder since the stat; the
    // check that follows rejects anything at that name that is not a folder.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) throw FileError("create folder", path, errno);
    if (!isDirectory(path)) throw FileError("create folder", path, ENOTDIR);
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat looks at the entry itself, so a link whose target is missing still counts as existing,
    // whereas isDirectory follows links.
    return ::lstat(path.c_str(), &st) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Works on the text alone: "a/b/" gives "a", "/a" gives "/", and a bare "a" or an empty path gives
// ".".
std::string parentPath(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string lastComponent(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") return "/";
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string absoluteLexical(const std::string& path, const std::string& currentFolder) {
    std::string full = path;
    if (full.empty() || full.front() != '/') {
        std::string base = currentFolder;
        if (base.empty()) {
            std::string cwd(4096, '\0');
            while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
                // ERANGE means the buffer is too small, so it doubles and the call is repeated.
                // Any other failure, such as a removed working folder, makes the root the base.
                if (errno != ERANGE) {
                    cwd = "/";
                    break;
                }
                cwd.resize(cwd.size() * 2);
            }
            // Copying through c_str drops the unused zero bytes behind the path.
            base = cwd.c_str();
        }
        full = join(base, path);
    }
    std::vector<std::string> parts;
    size_t at = 0;
    // "/a/./b/../c/" pushes a and b, drops b at "..", then pushes c, giving "/a/c". At the end,
    // find gives npos, which min turns into the size, so the last part is handled and at then
    // passes the size.
    while (at <= full.size()) {
        const size_t slash = std::min(full.find('/', at), full.size());
        const std::string part = full.substr(at, slash - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = slash + 1;
    }
    std::string out;
    for (const auto& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

std::string join(const std::string& folder, const std::string& name) {
    // An empty folder adds no slash, which would turn a relative name into an absolute one.
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

}  // namespace corvane::files

namespace corvane::portable {

// Needs three renames: with staged "new" and installed "app", "app" moves to "new.old", "new" to
// "app" and "new.old" to "new". Between the first two, installed names nothing, so a reader can
// find it missing.
void swapByRenames(const std::string& staged, const std::string& installed) {
    const std::string aside = staged + ".old";
    if (::rename(installed.c_str(), aside.c_str()) != 0) throw FileError("replace", installed, errno);
    if (::rename(staged.c_str(), installed.c_str()) != 0) {
        // Saved before the rename back, which may overwrite errno, so the exception carries the
        // cause of the failed step.
        const int error = errno;
        ::rename(aside.c_str(), installed.c_str());
        throw FileError("replace", installed, error);
    }
    ::rename(aside.c_str(), staged.c_str());
}

}  // namespace corvane::portable
