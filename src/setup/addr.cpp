/*
 * Takes listen addresses apart, joins them again and classifies them by text and numeric value
 * alone, with no name lookup. isLoopback and browserHost both start from splitHostPort; when the
 * split fails, the first treats the whole text as a host and the second returns it untouched.
 * browserHost ends in joinHostPort, which restores the brackets the split removed. No state is
 * kept between calls.
 */
#include "setup/addr.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace ravo::setup {

std::optional<HostPort> splitHostPort(std::string_view hp) {
  // The last colon divides, so colons inside a bracketed IPv6 host stay with the host.
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;  // missing port
  std::string_view host;
  std::size_t afterOpen = 0, afterClose = 0;  // where stray brackets are looked for
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // The closing bracket must be followed by exactly the last colon.
    if (end + 1 != colon) return std::nullopt;
    // For "[::1]:9080" end is 4 and colon is 5, so three characters from index 1 give "::1".
    host = hp.substr(1, end - 1);
    afterOpen = 1;
    afterClose = end + 1;
  } else {
    host = hp.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  }
  // Both searches start past a bracket already accepted and run on through the port, so "h:[1"
  // fails too.
  if (hp.find('[', afterOpen) != std::string_view::npos) return std::nullopt;
  if (hp.find(']', afterClose) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(hp.substr(colon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

bool isLoopback(std::string_view listen) {
  std::string host;
  if (auto hp = splitHostPort(listen)) host = hp->host;
  else host = std::string(listen);
  if (host.empty()) return false;
  if (host == "localhost") return true;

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

std::string browserHost(std::string_view listen) {
  auto hp = splitHostPort(listen);
  if (!hp) return std::string(listen);
  std::string host = hp->host;
  if (host.empty() || host == "0.0.0.0" || host == "::") host = "127.0.0.1";
  return joinHostPort(host, hp->port);
}

}  // namespace ravo::setup
