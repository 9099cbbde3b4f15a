// Fuzz target for the console's session cookie: the Cookie header split and the signed value.
// No text the fuzzer makes may pass as a session (it does not know the secret) except the one
// genuine cookie of the seeds; a minted cookie must pass, and with any one byte changed not.
#include "panel/internal.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using namespace ravo::panel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string secret(32, '\x5a');
  constexpr std::int64_t now = 1700000000;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  static const std::string genuine = cookieValue(secret, "admin", now + 60);
  if (auto c = findCookie(in, kCookieName)) {
    if (cookieUser(secret, *c, now) && *c != genuine) __builtin_trap();
  }
  if (cookieUser(secret, in, now) && in != genuine) __builtin_trap();

  // The input as a user name (up to a first "|", which a name cannot hold), then a cookie of it.
  std::string user(in.substr(0, in.find('|')));
  std::string value = cookieValue(secret, user, now + 60);
  auto got = cookieUser(secret, value, now);
  if (!got || *got != user) __builtin_trap();
  if (cookieUser(secret, value, now + 61)) __builtin_trap();  // expired
  if (!value.empty()) {
    std::size_t at = size ? data[0] % value.size() : 0;
    std::string altered = value;
    altered[at] = static_cast<char>(altered[at] ^ (size > 1 && data[1] ? data[1] : 1));
    if (cookieUser(secret, altered, now)) __builtin_trap();
  }
  return 0;
}
