// SHA-256 and the operating system's secure random source (OpenSSL libcrypto).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/error.hpp"

namespace corvane::crypto {

// The secure random source could not deliver; nothing derived from it may be used.
class RandomSourceError : public Error {
public:
    RandomSourceError() : Error("the system's secure random source failed") {}
};

// Lower-case hexadecimal SHA-256 (64 characters) of the bytes of `a` then `b`.
std::string sha256Hex(std::string_view a, std::string_view b = {});

// `count` bytes from the secure random source. Throws RandomSourceError.
std::vector<unsigned char> secureRandomBytes(size_t count);

std::string lowerHex(const unsigned char* bytes, size_t count);

// A random (version 4) UUID in canonical upper-case text, 8-4-4-4-12.
// Throws RandomSourceError.
std::string randomUUIDString();

}  // namespace corvane::crypto
