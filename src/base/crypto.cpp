/*
 * Wraps OpenSSL's random source, SHA-256, HMAC and constant-time compare for byte strings.
 * RandomBytes returns a failure as an Error, while the digest functions have no error result and
 * throw std::runtime_error. Both take the reason from opensslError, which has to run right after
 * the failing call.
 */
#include "base/crypto.hpp"

#include "base/encoding.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <climits>
#include <stdexcept>

namespace ravo::base {
namespace {

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string opensslError() {
  // Takes the oldest entry off this thread's error queue; 0 means the queue is empty.
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int; draw in chunks so any size works.
  std::size_t done = 0;
  while (done < n) {
    // For n = 3000000000 the chunks are 2147483647 and 852516353; n = 0 skips the loop and gives
    // an empty string.
    std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1) {
      return Error("secure random source: " + opensslError());
    }
    done += chunk;
  }
  return Value(std::move(out));
}

std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  // One-shot EVP digest; only fails when OpenSSL itself is broken.
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, EVP_sha256(),
                 nullptr) != 1) {
    throw std::runtime_error("SHA-256: " + opensslError());
  }
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  // An empty key is legal for HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const unsigned char* k = key.empty() ? &kEmpty : bytesOf(key);
  if (HMAC(EVP_sha256(), k, static_cast<int>(key.size()), bytesOf(data), data.size(),
           reinterpret_cast<unsigned char*>(out.data()), &len) == nullptr) {
    throw std::runtime_error("HMAC-SHA256: " + opensslError());
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they are settled before the compare.
  if (a.empty()) return true;
  // Goes through all the bytes even after a difference; 0 means equal.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace ravo::base
