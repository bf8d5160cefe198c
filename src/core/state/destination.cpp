/*
 * Turns the stored sign-in into a request destination, parsing the URL here because the credential
 * store keeps it as plain text.
 */
#include "core/state/destination.hpp"

#include "core/state/credential_store.hpp"

namespace corvane {

std::optional<Destination> storedDestination(const std::string& home) {
    const auto stored = CredentialStore(home).load();
    if (!stored) return std::nullopt;
    const auto url = Url::parse(stored->url);
    if (!url) return std::nullopt;
    return Destination{*url, stored->token, /*fromStoredSignIn=*/true};
}

}  // namespace corvane
