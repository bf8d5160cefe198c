/*
 * Signs an app folder with an Ed25519 key and checks such a folder against its signature. sign()
 * lists every entry below the folder, writes the list as text and stores it with a signature line
 * at the end. verify() works the other way round: it checks the signature over the stored text
 * first, parses the list only after that, and then compares it with the disk in both directions.
 * Both use listFolder and isListablePath, so they agree on which entries are allowed. The line
 * layout in manifestBody and parseLine must change together.
 */
#include "app/update_manifest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "core/platform/crypto.hpp"
#include "core/platform/files.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// Part of the signed bytes, newline included. verify() compares it exactly, so manifests with
// another header are refused.
constexpr const char* header = "corvane-manifest 2\n";
constexpr const char* versionPrefix = "version ";
constexpr const char* signaturePrefix = "signature ";
constexpr size_t keyBytes = 32;
constexpr size_t signatureBytes = 64;

// One line of the manifest. The hash stays empty for files listed without hashing, so such an
// entry never equals a signed one; verify() therefore compares kind and mode by themselves.
struct Entry {
    char kind = 'f';  // 'f' file, 'd' folder
    unsigned mode = 0;
    std::string sha256;  // "-" for folders
    bool operator==(const Entry&) const = default;
};
using Listing = std::map<std::string, Entry>;  // sorted by path

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Reads in blocks of 64 KiB, so a large file is never held in memory whole. O_NOFOLLOW makes the
// open fail if the last part of the path is a symbolic link, even one put there after the folder
// was listed.
std::string fileSha256(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw FileError("open", path, errno);
    MdCtx ctx(EVP_MD_CTX_new());
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    std::vector<char> buffer(1 << 16);
    int readErrno = 0;
    while (ok) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal can interrupt a read before any data arrives; that is no error, so the read is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved at once because close may overwrite it. Both throws wait until the
            // descriptor is closed, so a failure does not leak it.
            readErrno = errno;
            break;
        }
        if (n == 0) break;
        ok = EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n)) == 1;
    }
    ::close(fd);
    if (readErrno != 0) throw FileError("read", path, readErrno);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) throw Error("SHA-256 is unavailable");
    return crypto::lowerHex(digest, length);
}

// A path the manifest can carry: relative, "/"-separated, no empty, "." or
// ".." component, no control characters (one entry per line).
bool isListablePath(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.back() == '/') return false;
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) return false;
    size_t start = 0;
    while (start <= path.size()) {
        // Without a further slash, end becomes the path's length and start then passes it, ending
        // the loop. "a/b" yields "a" and "b"; "a//b" yields an empty part and is refused.
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part(path.data() + start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

// Every entry below `folder` except the manifest itself, without following
// symbolic links. `refuse` reports what cannot be part of a signed app.
template <class Refuse>
Listing listFolder(const std::string& folder, bool hashFiles, Refuse&& refuse) {
    // refuse must throw: the code after each call assumes it did not return. The callbacks of
    // sign() and verify() both do.
    Listing listing;
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) refuse("cannot read " + folder + ": " + ec.message());
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished. The check after the loop is what tells an error from a complete listing; without
    // it, a partial listing would pass as the whole folder.
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) refuse("cannot read " + folder + ": " + ec.message());
        const std::string full = it->path().string();
        const std::string relative = it->path().lexically_relative(folder).generic_string();
        // The manifest cannot contain its own hash, so it is left out when signing and when
        // verifying.
        if (relative == UpdateManifest::relativePath) continue;
        if (!isListablePath(relative)) refuse("the name " + relative + " cannot be signed");
        struct stat st {};
        if (::lstat(full.c_str(), &st) != 0) refuse("cannot read " + relative);
        Entry entry;
        // Keeps the permission bits together with set-user-ID, set-group-ID and sticky, so a
        // change to one of those is noticed too.
        entry.mode = st.st_mode & 07777;
        if (S_ISDIR(st.st_mode)) {
            entry.kind = 'd';
            entry.sha256 = "-";
        } else if (S_ISREG(st.st_mode)) {
            entry.sha256 = hashFiles ? fileSha256(full) : std::string();
        } else {
            // lstat describes a link itself, so symbolic links end up here along with sockets and
            // devices.
            refuse(relative + " is not a regular file or folder");
        }
        listing.emplace(relative, entry);
    }
    if (ec) refuse("cannot read " + folder + ": " + ec.message());
    return listing;
}

// A version as the manifest carries it: digits, dots, letters, "-" and "+".
bool isVersionText(const std::string& version) {
    // Spaces and newlines are refused too, so a version cannot spill into a second manifest line.
    if (version.empty() || version.size() > 64) return false;
    for (unsigned char c : version)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '+') return false;
    return true;
}

// The map is sorted by path, so the same content gives the same text whatever order the file
// system lists it in. A folder's line looks like "d 0755 - lib".
std::string manifestBody(const std::string& version, const Listing& listing) {
    std::string body = header;
    body += versionPrefix + version + "\n";
    char mode[16];
    for (const auto& [path, entry] : listing) {
        // Always four octal digits, since parseLine reads the mode from fixed positions.
        std::snprintf(mode, sizeof mode, "%04o", entry.mode);
        body += entry.kind;
        body += ' ';
        body += mode;
        body += ' ';
        body += entry.sha256;
        body += ' ';
        body += path;
        body += '\n';
    }
    return body;
}

// Two digits make one byte: "1f" is 1 * 16 + 15 = 31. An odd length or another character gives
// nothing, but empty text gives an empty vector, so callers check the size as well.
std::optional<std::vector<unsigned char>> fromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::vector<unsigned char> bytes(hex.size() / 2);
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i < bytes.size(); ++i) {
        const int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
    }
    return bytes;
}

Pkey readPrivateKey(const std::string& pemPath) {
    FILE* file = std::fopen(pemPath.c_str(), "rb");
    if (file == nullptr) throw FileError("open", pemPath, errno);
    Pkey key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    std::fclose(file);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        throw Error(pemPath + " is not a PEM Ed25519 private key");
    return key;
}

// Parses one manifest line "K MODE HASH PATH"; nothing when malformed.
std::optional<std::pair<std::string, Entry>> parseLine(const std::string& line) {
    // The length is tested first so that the fixed positions exist: kind at 0, mode at 2 to 5,
    // hash from 7.
    if (line.size() < 9 || (line[0] != 'f' && line[0] != 'd') || line[1] != ' ' || line[6] != ' ') return std::nullopt;
    Entry entry;
    entry.kind = line[0];
    for (size_t i = 2; i < 6; ++i) {
        if (line[i] < '0' || line[i] > '7') return std::nullopt;
        // Builds the octal value digit by digit: "0755" goes 0, 7, 61, 493.
        entry.mode = entry.mode * 8 + static_cast<unsigned>(line[i] - '0');
    }
    // The hash ends at the next space and the path is all that follows, so names containing spaces
    // survive.
    const size_t hashEnd = line.find(' ', 7);
    if (hashEnd == std::string::npos) return std::nullopt;
    entry.sha256 = line.substr(7, hashEnd - 7);
    const bool hashOk =
        entry.kind == 'd' ? entry.sha256 == "-" : entry.sha256.size() == 64 && fromHex(entry.sha256).has_value();
    std::string path = line.substr(hashEnd + 1);
    if (!hashOk || !isListablePath(path)) return std::nullopt;
    return std::pair(std::move(path), std::move(entry));
}

}  // namespace

// Returns the key in the form verify() expects as its publicKeyHex.
std::string UpdateManifest::publicKeyHex(const std::string& privateKeyPem) {
    const Pkey key = readPrivateKey(privateKeyPem);
    unsigned char raw[keyBytes];
    size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key.get(), raw, &length) != 1 || length != keyBytes)
        throw Error("cannot read the public half of " + privateKeyPem);
    return crypto::lowerHex(raw, length);
}

void UpdateManifest::sign(const std::string& appFolder, const std::string& privateKeyPem) {
    const Pkey key = readPrivateKey(privateKeyPem);
    if (!files::isDirectory(appFolder)) throw Error(appFolder + " is not a folder");
    const std::string manifestPath = files::join(appFolder, relativePath);
    // Done before the folder is listed, so a folder created here for the manifest gets an entry of
    // its own. Listed later, verify() would find it on disk and report it as not signed.
    files::createDirectories(files::parentPath(manifestPath), 0755);

    auto versionText = files::readAll(files::join(appFolder, versionPath));
    // A missing version file becomes empty text, which isVersionText refuses. Trailing whitespace,
    // such as a final newline, is dropped first.
    std::string version = versionText ? *versionText : "";
    while (!version.empty() && std::isspace(static_cast<unsigned char>(version.back()))) version.pop_back();
    if (!isVersionText(version)) throw Error(appFolder + " has no usable " + versionPath);
    const Listing listing = listFolder(appFolder, true, [](const std::string& why) -> void { throw Error(why); });
    const std::string body = manifestBody(version, listing);

    MdCtx ctx(EVP_MD_CTX_new());
    unsigned char signature[signatureBytes];
    size_t length = sizeof signature;
    // Ed25519 does its own hashing, so OpenSSL takes no digest here and needs the whole message in
    // a single call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length, reinterpret_cast<const unsigned char*>(body.data()),
                       body.size()) != 1 ||
        length != signatureBytes)
        throw Error("signing with " + privateKeyPem + " failed");
    // The signature covers the body alone; its own line is added afterwards, and verify() splits
    // the text at that same point.
    files::writeAtomically(manifestPath, body + signaturePrefix + crypto::lowerHex(signature, length) + "\n", 0644);
}

std::string UpdateManifest::verify(const std::string& appFolder, const std::string& publicKeyHex) {
    const auto rawKey = fromHex(publicKeyHex);
    // The size is checked because fromHex accepts hex text of other lengths too.
    if (!rawKey || rawKey->size() != keyBytes)
        throw SignatureError("This build of Corvane has no publisher key, so it cannot verify updates.");
    const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, rawKey->data(), rawKey->size()));
    if (!key) throw SignatureError("This build of Corvane has an unusable publisher key, so it cannot verify updates.");

    // The folder and the manifest themselves, not what a link names.
    struct stat st {};
    if (::lstat(appFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw SignatureError("The downloaded update is not an app folder.");
    const std::string manifestPath = files::join(appFolder, relativePath);
    if (::lstat(manifestPath.c_str(), &st) != 0) throw SignatureError("The downloaded update is not signed.");
    // The limit of 16 MiB applies before the file is read, so an oversized one is never loaded.
    if (!S_ISREG(st.st_mode) || st.st_size > 16 * 1024 * 1024)
        throw SignatureError("The downloaded update's signature is damaged.");
    const auto text = files::readAll(manifestPath);
    if (!text) throw SignatureError("The downloaded update is not signed.");

    // The signature line is the last line; it signs every byte before it.
    const size_t lastLine = text->rfind('\n', text->size() >= 2 ? text->size() - 2 : 0);
    // The search starts before the final newline, so it finds the one that ends the body. In
    // "a\nsignature x\n" that is position 1, so the body is "a\n" and the signature line starts at
    // 2. With no such newline the body is empty and fails the header test below.
    const size_t signatureStart = lastLine == std::string::npos ? 0 : lastLine + 1;
    const std::string body = text->substr(0, signatureStart);
    std::string signatureLine = text->substr(signatureStart);
    if (!signatureLine.empty() && signatureLine.back() == '\n') signatureLine.pop_back();
    const std::string prefix = signaturePrefix;
    if (signatureLine.compare(0, prefix.size(), prefix) != 0 ||
        body.compare(0, std::string(header).size(), header) != 0)
        throw SignatureError("The downloaded update's signature is damaged.");
    const auto signature = fromHex(std::string_view(signatureLine).substr(prefix.size()));
    if (!signature || signature->size() != signatureBytes)
        throw SignatureError("The downloaded update's signature is damaged.");

    MdCtx ctx(EVP_MD_CTX_new());
    // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors,
    // so only exactly 1 is accepted.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestVerify(ctx.get(), signature->data(), signature->size(),
                         reinterpret_cast<const unsigned char*>(body.data()), body.size()) != 1)
        throw SignatureError("The downloaded update is not signed by the publisher of this app.");

    // The signed text is trusted from here on; still parse it strictly.
    Listing signedListing;
    std::istringstream lines(body.substr(std::string(header).size()));
    std::string version;
    // The last test also strips the prefix in place, leaving the bare version in the variable for
    // the return. It must follow the prefix comparison.
    if (!std::getline(lines, version) || version.compare(0, std::string(versionPrefix).size(), versionPrefix) != 0 ||
        !isVersionText(version.erase(0, std::string(versionPrefix).size())))
        throw SignatureError("The downloaded update's signature is damaged.");
    for (std::string line; std::getline(lines, line);) {
        auto parsed = parseLine(line);
        // emplace reports false for a path already present, so a manifest naming the same path
        // twice is refused rather than one entry silently winning.
        if (!parsed || !signedListing.emplace(std::move(parsed->first), parsed->second).second)
            throw SignatureError("The downloaded update's signature is damaged.");
    }

    // Lists without hashing: names, kinds and modes are compared first, and contents are read only
    // once those agree.
    const Listing actual = listFolder(appFolder, false, [](const std::string& why) -> void {
        throw SignatureError("The downloaded update does not match its signature: " + why + ".");
    });
    // This direction finds entries added or altered on disk; the loop after it finds those
    // removed, and files whose content differs.
    for (const auto& [path, entry] : actual) {
        const auto listed = signedListing.find(path);
        if (listed == signedListing.end())
            throw SignatureError("The downloaded update does not match its signature: " + path + " is not signed.");
        if (listed->second.kind != entry.kind || listed->second.mode != entry.mode)
            throw SignatureError("The downloaded update does not match its signature: " + path + " was changed.");
    }
    for (const auto& [path, entry] : signedListing) {
        const auto found = actual.find(path);
        if (found == actual.end())
            throw SignatureError("The downloaded update does not match its signature: " + path + " is missing.");
        // The kind is tested first so that folders, whose hash is "-", are never opened as files.
        if (entry.kind == 'f' && fileSha256(files::join(appFolder, path)) != entry.sha256)
            throw SignatureError("The downloaded update does not match its signature: " + path + " was changed.");
    }
    // The version comes from the signed text, not from the app's version file, which was compared
    // by hash like other files.
    return version;
}

}  // namespace corvane
