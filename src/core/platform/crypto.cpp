/*
 * Wraps libcrypto's digest and random calls so that a reported failure becomes an exception
 * instead of a partial result. The hex encoder turns the digest into text, and the random bytes
 * feed the UUID. The digest context is the only state kept between calls; each thread has its own,
 * so no lock is needed.
 */
#include "core/platform/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>

namespace corvane::crypto {

std::string lowerHex(const unsigned char* bytes, size_t count) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(count * 2, '\0');
    for (size_t i = 0; i < count; ++i) {
        // High nibble first: byte 0xA7 gives 'a' (10), then '7'.
        out[2 * i] = digits[bytes[i] >> 4];
        out[2 * i + 1] = digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string sha256Hex(std::string_view a, std::string_view b) {
    // One context per thread, reset for each digest: allocating a context per
    // call costs more than hashing a short path.
    struct Ctx {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        ~Ctx() { EVP_MD_CTX_free(ctx); }
    };
    static thread_local Ctx holder;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Initialising again discards whatever an earlier, possibly failed, digest left in the
    // context. The two updates join without a separator, so "ab" with "c" hashes like "a" with
    // "bc".
    if (holder.ctx == nullptr || EVP_DigestInit_ex(holder.ctx, EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(holder.ctx, a.data(), a.size()) != 1 ||
        EVP_DigestUpdate(holder.ctx, b.data(), b.size()) != 1 || EVP_DigestFinal_ex(holder.ctx, digest, &length) != 1)
        throw Error("SHA-256 is unavailable");
    return lowerHex(digest, length);
}

std::vector<unsigned char> secureRandomBytes(size_t count) {
    std::vector<unsigned char> bytes(count);
    if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) throw RandomSourceError();
    return bytes;
}

std::string randomUUIDString() {
    auto b = secureRandomBytes(16);
    // The masks keep the random low bits: 0xB7 becomes 0x47 here, and 0xF1 becomes 0xB1 in the
    // next line.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

}  // namespace corvane::crypto
