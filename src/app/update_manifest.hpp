// The signature that stands in for code signing outside macOS: a manifest in
// the app folder lists every file and folder (relative path, mode, SHA-256 of
// a file's bytes) and ends with an Ed25519 signature of everything above it,
// made with the publisher's private key. An app folder is accepted only when
// the signature verifies with the publisher's public key, every listed entry
// matches and nothing unlisted exists.
//
// Manifest text ("Contents/_CodeSignature/CorvaneManifest"):
//   corvane-manifest 2
//   version 0.1.28
//   d 0755 - Contents
//   f 0755 <64 hex digits> Contents/MacOS/CorvaneAgent
//   signature <128 hex digits>
// Entries are sorted by path; symbolic links and special files are refused.
// The version is the app's own (Contents/Resources/version.txt), signed with
// the rest, so an old signed build cannot pass for a newer one.
#pragma once

#include <string>

#include "core/platform/error.hpp"

namespace corvane {

// The folder does not carry a valid signature of the expected publisher.
// description() is the sentence shown to the user.
class SignatureError : public Error {
public:
    using Error::Error;
};

struct UpdateManifest {
    static constexpr const char* relativePath = "Contents/_CodeSignature/CorvaneManifest";
    static constexpr const char* versionPath = "Contents/Resources/version.txt";

    // Writes the manifest of `appFolder`, signed with the PEM private key
    // `privateKeyPem` (an Ed25519 key), carrying the version its
    // version.txt holds. Throws Error when the key is not an Ed25519 private
    // key, the version file is missing or empty, an entry cannot be read, or
    // the folder holds a symbolic link, a special file or a name that cannot
    // be listed.
    static void sign(const std::string& appFolder, const std::string& privateKeyPem);

    // Throws SignatureError unless `appFolder` is a real folder (not a link)
    // carrying a manifest, itself a regular file, signed by `publicKeyHex`
    // (raw Ed25519 public key, 64 hex digits) that matches the folder
    // exactly. Returns the version the manifest signs.
    static std::string verify(const std::string& appFolder, const std::string& publicKeyHex);

    // The raw public key of a PEM Ed25519 private key, as 64 hex digits (the
    // build setting that verify() is given). Throws Error.
    static std::string publicKeyHex(const std::string& privateKeyPem);
};

}  // namespace corvane
