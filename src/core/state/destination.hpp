// Where requests to the site go: its base URL and the agent token.
#pragma once

#include <optional>
#include <string>

#include "core/protocol/url.hpp"

namespace corvane {

struct Destination {
    Url url;
    std::string token;
    // True when both came from the stored sign-in, not from flags or the
    // environment: only then may a rejected token remove the stored sign-in.
    bool fromStoredSignIn = false;
};

// The stored sign-in of `home` (CredentialStore) as a destination; nothing
// when none is stored or its URL does not parse.
std::optional<Destination> storedDestination(const std::string& home);

}  // namespace corvane
