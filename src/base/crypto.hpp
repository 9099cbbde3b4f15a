// Cryptographic primitives on OpenSSL 3. Byte strings are std::string.
#pragma once

#include "base/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace ravo::base {

// n bytes from the system's cryptographically secure random source. Fails only when the
// source cannot be read (the caller must not fall back to anything weaker).
Result<std::string> RandomBytes(std::size_t n);

// SHA-256 digest of data: 32 raw bytes.
std::string Sha256(std::string_view data);
// Lower-case hex of Sha256(data): 64 characters.
std::string Sha256Hex(std::string_view data);

// HMAC-SHA256 of data under key: 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view data);

// Compares two secrets in time that depends only on their lengths, never on where they
// differ. Texts of different lengths are unequal.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ravo::base
