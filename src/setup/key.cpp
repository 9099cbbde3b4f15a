/*
 * Makes, stores the location of, and checks the setup key. genToken produces the grouped text, and
 * keyMatches brings both sides to the form of normalizeKey before comparing them. authorizedBy
 * decides per request whether a key is needed at all, from the peer address and the forwarding
 * header, and then which supplied key goes to keyMatches. An empty token switches the check off in
 * both functions.
 */
#include "setup/key.hpp"

#include "base/crypto.hpp"
#include "setup/addr.hpp"

#include <arpa/inet.h>

#include <cstring>
#include <filesystem>

namespace ravo::setup {

base::Result<std::string> genToken() {
  RAVO_TRY_ASSIGN(auto raw, base::RandomBytes(10));
  std::string key;
  key.reserve(12);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i == 3 || i == 6) key.push_back('-');
    // The mask leaves 0 to 31, an index into the 32 letters: byte 0xE7 gives 7. As 256 is a
    // multiple of 32, each letter is equally likely.
    key.push_back(kKeyAlphabet[static_cast<unsigned char>(raw[i]) & 0x1f]);
  }
  return base::Value(std::move(key));
}

std::string normalizeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    // Upper-casing comes first, so that a small "l" or "o" also reaches the digit replacements
    // below.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'I' || c == 'L') c = '1';
    if (c == 'O') c = '0';
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) out.push_back(c);
  }
  return out;
}

std::string tokenPath(const std::string& configPath) {
  // A bare file name has an empty parent, which gives the relative path "setup-token".
  return (std::filesystem::path(configPath).parent_path() / "setup-token").string();
}

bool keyMatches(std::string_view token, std::string_view provided) {
  if (token.empty()) return true;
  std::string p = normalizeKey(provided), t = normalizeKey(token);
  // Without the empty check, a token such as "---" would match an empty key, since both normalise
  // to nothing.
  if (p.empty() || p.size() != t.size()) return false;
  return base::ConstantTimeEqual(p, t);
}

namespace {

// The peer's host is an IP address in 127.0.0.0/8 or ::1 (the address the connection
// came from, not a name, so "localhost" cannot appear here). A dual-stack listener reports
// an IPv4 peer in its mapped form, ::ffff:127.x.y.z, which is the same loopback peer.
bool peerIsLoopback(std::string_view remoteAddr) {
  std::string host(remoteAddr);
  if (auto hp = splitHostPort(remoteAddr)) host = hp->host;
  unsigned char v4[4];
  if (::inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (::inet_pton(AF_INET6, host.c_str(), v6) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, loop, 16) == 0) return true;
    return std::memcmp(v6, mapped, 12) == 0 && v6[12] == 127;
  }
  return false;
}

}  // namespace

bool authorizedBy(std::string_view token, const KeyRequest& r) {
  if (token.empty()) return true;
  // The header's text is not parsed; any content at all sends a loopback peer on to the key check.
  if (peerIsLoopback(r.remoteAddr) && r.forwardedFor.empty()) return true;
  if (!r.queryKey.empty()) return keyMatches(token, r.queryKey);
  return keyMatches(token, r.headerKey);
}

}  // namespace ravo::setup
