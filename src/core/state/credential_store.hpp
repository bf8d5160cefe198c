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

    // Deletes the file; every failure is ignored.
    void clear() const noexcept;

private:
    std::string file_;
};

}  // namespace corvane
