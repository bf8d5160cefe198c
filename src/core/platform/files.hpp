// Small file-system helpers over POSIX calls. Reads never throw (absent means
// "could not read"); writes throw FileError.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::files {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::string> readAll(const std::string& path);

// Reads the whole file into `buffer`, reusing its capacity. False when the file
// cannot be read; the buffer's content is then unspecified.
bool readInto(const std::string& path, std::string& buffer);

// Writes `data` to a fresh temporary file beside `path`, flushes it and renames
// it over `path`, so readers see the old or the new content, never a mix. The
// new file gets `mode`. Throws FileError; no temporary file is left behind.
void writeAtomically(const std::string& path, std::string_view data, unsigned mode = 0600);

// mkdir -p with the given mode for the folders it creates. Throws FileError.
void createDirectories(const std::string& path, unsigned mode = 0700);

bool exists(const std::string& path);
bool isDirectory(const std::string& path);

std::string parentPath(const std::string& path);
// The last path component, ignoring trailing "/"; "/" for the root itself.
std::string lastComponent(const std::string& path);
std::string join(const std::string& folder, const std::string& name);

}  // namespace corvane::files
