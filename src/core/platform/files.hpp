// Small file-system helpers over POSIX calls. Reads never throw (absent means
// "could not read"); writes throw FileError.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/error.hpp"

namespace corvane::files {

// What reading a local file gave. Files that other programs or people may have
// put in place (a FIFO, a link to a device, a huge file) end as a status here
// instead of blocking the process or filling its memory.
struct FileRead {
    enum class Status {
        ok,          // `bytes` holds the whole file
        absent,      // nothing at the path (ENOENT, ENOTDIR)
        notRegular,  // a folder, FIFO, socket or device (also through a link)
        tooLarge,    // more than the caller's limit
        linked,      // a symbolic link, read with Links::refuse
        failed,      // opening or reading failed otherwise; `errorNumber` says why
    };
    Status status = Status::failed;
    std::string bytes;
    int errorNumber = 0;

    bool ok() const { return status == Status::ok; }
    // "could not read PATH: REASON" as a FileError, for the statuses other than ok.
    FileError error(const std::string& path) const;
};

// Whether a symbolic link at the path itself is followed. Private files of our
// own are never links: one there was put by someone else and may point at any
// file of the user's.
enum class Links { follow, refuse };

// Reads a regular file of at most `maxBytes` bytes. The open never blocks
// (O_NONBLOCK), the type is checked on the open descriptor, and reading stops
// once the limit is passed, whatever size the file claims. With
// Links::refuse a link at `path` is not opened (O_NOFOLLOW): Status::linked.
FileRead readRegularFile(const std::string& path, size_t maxBytes, Links links = Links::follow);

// The FileError for refusing a symbolic link at `path`.
FileError linkRefused(const std::string& operation, const std::string& path);

// Whether `name` is a temporary file of writeAtomically or createExclusively
// ("<target>.tmp-<pid>-<16 hex digits>") whose writing process is gone, so
// that nothing will ever rename or remove it.
bool isAbandonedTemporary(std::string_view name);

// The whole file through readRegularFile with no size limit, or nothing when
// it is not a readable regular file.
std::optional<std::string> readAll(const std::string& path);

// Writes `data` to a fresh temporary file beside `path`, flushes it and renames
// it over `path`, so readers see the old or the new content, never a mix. The
// new file gets `mode`. Throws FileError; no temporary file is left behind.
void writeAtomically(const std::string& path, std::string_view data, unsigned mode = 0600);

// Creates `path` with `data` only when nothing exists there yet: the data goes
// to a temporary file beside it, which is then linked into place (link(2)
// fails when the name exists), so another process sees either no file or the
// whole content. True when this call created the file, false when the name
// already existed (the existing file is untouched). Throws FileError.
bool createExclusively(const std::string& path, std::string_view data, unsigned mode = 0600);

// Swaps what `staged` and `installed` name (two entries in one folder), so
// that `installed` names the staged one and `staged` the old one: with one
// rename where the system has it (Linux renameat2 RENAME_EXCHANGE, macOS
// renamex_np RENAME_SWAP), so `installed` is never missing; otherwise by
// moving `installed` aside first. Throws FileError("replace", installed).
void swapPaths(const std::string& staged, const std::string& installed);

// mkdir -p with the given mode for the folders it creates. Throws FileError.
void createDirectories(const std::string& path, unsigned mode = 0700);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);

std::string parentPath(const std::string& path);
// The last path component, ignoring trailing "/"; "/" for the root itself.
std::string lastComponent(const std::string& path);
std::string join(const std::string& folder, const std::string& name);

// `path` made absolute against `currentFolder` (the process's own when empty)
// and cleaned lexically: no empty, "." or ".." components (".." above the root
// stays at the root), no trailing "/". Links are not resolved.
std::string absoluteLexical(const std::string& path, const std::string& currentFolder = {});

}  // namespace corvane::files
