// In-process zip unpacking (libarchive) for the self-updater outside macOS.
// A downloaded archive is outside input: no entry may land outside the
// destination folder.
#pragma once

#include <string>

#include "core/platform/error.hpp"

namespace corvane {

// The archive could not be unpacked; description() is the reason, as
// libarchive or the safety check worded it.
class UnpackError : public Error {
public:
    using Error::Error;
};

// What an archive may unpack to: an app is tens of megabytes in a few
// thousand entries; anything far beyond is a bomb meant to fill the disk.
struct UnpackLimits {
    unsigned long long maxTotalBytes = 512ULL * 1024 * 1024;
    unsigned long maxEntries = 20000;
};

// Unpacks the zip archive `archive` into the existing folder `destination`.
// Refuses (UnpackError, before writing that entry) entries with an absolute
// path or a ".." component, every link (symbolic or hard: a release holds
// none), anything but files and folders, and an archive whose entries or
// total unpacked size go beyond `limits`. Every error while writing counts,
// warnings included (a full disk is a failure, not a damaged update). Modes
// keep their permission bits only (no set-id or sticky bits), exactly as
// listed, whatever the umask; owners are not restored. Entries written
// before a failure stay; the caller removes the folder.
void unpackZip(const std::string& archive, const std::string& destination, const UnpackLimits& limits = {});

}  // namespace corvane
