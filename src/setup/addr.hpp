// Listen addresses: "host:port", with IPv6 hosts in square brackets ("[::1]:9080").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravo::setup {

struct HostPort {
  std::string host;  // without brackets; empty for ":9080" (every interface)
  std::string port;
};

// Splits "host:port"; nullopt when the text is not of that form (no port, stray or
// unbalanced brackets, an unbracketed host with a colon).
std::optional<HostPort> splitHostPort(std::string_view hostport);

// Joins host and port, bracketing a host that contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

// True when a listen address is reachable only from this machine: the host "localhost",
// an address in 127.0.0.0/8 (also in its IPv4-mapped IPv6 form) or ::1. An empty host
// means every interface and other host names are not trusted to resolve locally.
bool isLoopback(std::string_view listen);

// The address a browser on this machine should open for a listen address: the wildcard
// hosts ("", 0.0.0.0, ::) become 127.0.0.1. Text that does not split is returned as is.
std::string browserHost(std::string_view listen);

}  // namespace ravo::setup
