/*
 * Keeps the site URL and token as a two-member JSON object in one file under the home folder.
 * load() checks the shape of what it reads and reports each problem as no sign-in, while save()
 * lets write errors reach the caller.
 */
#include "core/state/credential_store.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/platform/files.hpp"
#include "core/platform/json_bytes.hpp"
#include "core/usage/secure_file_store.hpp"

namespace corvane {

CredentialStore::CredentialStore(const std::string& home)
    : file_(files::join(home, ".claude/.corvane-credentials.json")) {}

std::optional<StoredCredentials> CredentialStore::load() const {
    // A URL and a token: anything much larger is not a sign-in of ours.
    constexpr size_t kCredentialsLimit = 64 * 1024;
    const files::FileRead read = files::readRegularFile(file_, kCredentialsLimit);
    if (!read.ok()) return std::nullopt;
    // With exceptions off, a syntax error yields a discarded value, which is not an object, so the
    // next check covers it too.
    const auto document = nlohmann::json::parse(read.bytes, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object()) return std::nullopt;
    const auto url = document.find("url");
    const auto token = document.find("token");
    if (url == document.end() || token == document.end() || !url->is_string() || !token->is_string())
        return std::nullopt;
    return StoredCredentials{url->get<std::string>(), token->get<std::string>()};
}

void CredentialStore::save(const StoredCredentials& credentials) const {
    nlohmann::json document = nlohmann::json::object();
    document["url"] = credentials.url;
    document["token"] = credentials.token;
    SecureFileStore::write(jsonio::sortedCompact(document), file_);
}

void CredentialStore::clear() const noexcept { ::unlink(file_.c_str()); }

}  // namespace corvane
