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

// Unpacks the zip archive `archive` into the existing folder `destination`.
// Refuses (UnpackError, before writing that entry) entries with an absolute
// path, a ".." component, a link whose target lies outside `destination`,
// and anything but files, folders and such links. Modes keep their
// permission bits only (no set-id or sticky bits); owners are not restored.
// Entries written before a failure stay; the caller removes the folder.
void unpackZip(const std::string& archive, const std::string& destination);

}  // namespace corvane
