// The setup key: a one-time secret that locks the wizard's API while the wizard listens
// beyond loopback. It is printed on the server's console and kept in a file beside the
// configuration, so only someone with access to the machine can finish the install.
#pragma once

#include "base/result.hpp"

#include <string>
#include <string_view>

namespace ravo::setup {

// Crockford's Base32 alphabet: no I, L, O or U, so a key read aloud or retyped survives.
inline constexpr std::string_view kKeyAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Ten characters from 10 secure random bytes (the low 5 bits of each), grouped 3-3-4:
// "XXX-XXX-XXXX". Fails only when the random source fails; never falls back to anything
// weaker.
base::Result<std::string> genToken();

// The comparison form of a key: upper case; tab, space and "-" dropped; I and L read as 1,
// O as 0; every other character outside 0-9 and A-Z dropped.
std::string normalizeKey(std::string_view key);

// "setup-token" in the directory of the configuration path.
std::string tokenPath(const std::string& configPath);

// True when provided is the key token. An empty token means no key is needed; an empty
// (normalised) provided text never matches. The comparison does not stop at the first
// difference.
bool keyMatches(std::string_view token, std::string_view provided);

// The authorisation rule of every key-protected call. A peer on loopback without an
// "X-Forwarded-For" header needs no key (a proxy on this machine relays others, so it
// does); otherwise the query parameter "key", when present and not empty, is the only key
// consulted, else the "X-Setup-Key" header.
struct KeyRequest {
  std::string_view remoteAddr;    // the peer's "ip:port" (or bare address)
  std::string_view forwardedFor;  // the "X-Forwarded-For" header, empty when absent
  std::string_view queryKey;      // the "key" query parameter, empty when absent
  std::string_view headerKey;     // the "X-Setup-Key" header, empty when absent
};
bool authorizedBy(std::string_view token, const KeyRequest& r);

}  // namespace ravo::setup
