// The one writer of private files: the install key and salt, the stored
// sign-in, the agent state and the outbox entries.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

struct SecureFileStore {
    // Creates the parent folder (and missing ancestors) with mode 0700, sets
    // the parent to 0700 even when it existed wider (failure ignored), writes
    // `data` atomically through a temporary file in the same folder, then sets
    // the file to 0600 (failure ignored). Throws FileError when the folder
    // cannot be created or the write fails; an earlier file is then untouched
    // and no temporary file is left. Removes the temporary files that earlier
    // writes of the same file left when their process was killed before the
    // rename.
    static void write(std::string_view data, const std::string& path);

    // The same folder and file rules, but the file is created only when the
    // name is free (files::createExclusively): of several processes creating
    // it at once exactly one succeeds, and readers never see a partial file.
    // True when this call created it; false when a file was already there
    // (left untouched). Throws FileError like write().
    static bool create(std::string_view data, const std::string& path);
};

}  // namespace corvane
