// The stored sign-in: the site's base URL and the agent token, in one private
// file beside the default Claude Code configuration. Every operation goes to
// the disk; nothing is cached.
#pragma once

#include <optional>
#include <string>

namespace corvane {

struct StoredCredentials {
    std::string url;  // as the sign-in approval returned it; not parsed here
    std::string token;

    bool operator==(const StoredCredentials&) const = default;
};

class CredentialStore {
public:
    // The file is <home>/.claude/.corvane-credentials.json, whatever
    // CLAUDE_CONFIG_DIR says.
    explicit CredentialStore(const std::string& home);

    const std::string& file() const { return file_; }

    // The stored sign-in, or nothing when the file is missing, unreadable,
    // not JSON, or lacks a string "url" or "token". Never writes, never throws.
    std::optional<StoredCredentials> load() const;

    // Replaces the file with {"token":…,"url":…} through SecureFileStore
    // (folder 0700, file 0600, atomic). Throws FileError; an earlier file is
    // then left as it was.
    void save(const StoredCredentials& credentials) const;

    // What remove() found.
    enum class Removal { removed, nothingStored };

    // Deletes the file. nothingStored when there was none (nor a folder on
    // its way); throws FileError when it is there and could not be removed
    // (an immutable file, a folder in its place, a folder that may not be
    // written), so that signing out never claims what it did not do.
    Removal remove() const;

    // Deletes the file; every failure is ignored.
    void clear() const noexcept;

    // Throws FileError unless save() could write the file now: its folder
    // can be made and takes a new file, and no folder stands where the file
    // goes. Leaves no file behind, nor the folder when it had to make it.
    // Checked before a sign-in asks the site for a code, so that an approval
    // is never lost to a file that cannot be written.
    void checkWritable() const;

private:
    std::string file_;
};

}  // namespace corvane
