// Fuzz target for the setup key as a peer sends it: normalisation, comparison and the rule
// that picks the key of a request. Input: token, query key, header key, peer address and
// X-Forwarded-For, separated by newlines.
#include "setup/key.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using namespace ravo::setup;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> f;
  while (f.size() < 4) {
    auto nl = in.find('\n');
    f.push_back(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  }
  f.push_back(in);

  std::string n = normalizeKey(f[0]);
  for (char c : n) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) || c == 'I' || c == 'L' || c == 'O') __builtin_trap();
  }
  if (normalizeKey(n) != n) __builtin_trap();
  // A key always matches itself when it says anything; nothing matches an empty key.
  if (!n.empty() && !keyMatches(f[0], f[0])) __builtin_trap();
  if (!f[0].empty() && keyMatches(f[0], "")) __builtin_trap();
  bool m = keyMatches(f[0], f[1]);
  if (!f[0].empty() && m && normalizeKey(f[1]) != n) __builtin_trap();

  KeyRequest r{.remoteAddr = f[3], .forwardedFor = f[4], .queryKey = f[1], .headerKey = f[2]};
  bool ok = authorizedBy(f[0], r);
  if (f[0].empty() && !ok) __builtin_trap();
  return 0;
}
