/*
 * Registers route patterns and picks the handler for a request. Handle parses a pattern into
 * segments and refuses one that duplicates another's shape. Serve passes the raw path to Find,
 * which splits and decodes it, collects the matching routes and keeps the most specific, using the
 * method fit to break ties. Serve then either stores the wildcard values and runs the handler, or
 * answers 404 or 405 itself.
 */
#include "http/router.hpp"

#include "base/format.hpp"

#include <algorithm>

namespace ravo::http {

// Splits before decoding, so "%2F" becomes a slash inside one segment and never a separator.
// "/a/b/" gives [a, b] with trailingSlash set; "/" gives no segments, also with it set. Inner
// empty segments are kept: "/a//b" gives [a, "", b]. Without decode it cannot fail.
std::optional<std::vector<std::string>> SplitPath(std::string_view path, bool decode, bool* trailingSlash) {
  std::vector<std::string> segs;
  *trailingSlash = false;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) {
    *trailingSlash = true;
    return segs;
  }
  while (true) {
    auto slash = path.find('/');
    std::string_view seg = path.substr(0, slash);
    if (decode) {
      auto d = PercentDecode(seg, false);
      if (!d) return std::nullopt;
      segs.push_back(std::move(*d));
    } else {
      segs.emplace_back(seg);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) {
      *trailingSlash = true;
      break;
    }
  }
  return segs;
}

namespace {

bool IsMethodToken(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// How well a route's method fits a request: -1 not at all, 0 any method, 1 GET for HEAD,
// 2 exactly.
int MethodFit(std::string_view routeMethod, std::string_view method) {
  if (routeMethod.empty()) return 0;
  if (routeMethod == method) return 2;
  if (routeMethod == "GET" && method == "HEAD") return 1;
  return -1;
}

}  // namespace

// A pattern is "METHOD /path" or just "/path", which takes any method. The route is added only
// after all checks pass, so a failed call leaves the table unchanged.
base::Result<void> Router::Handle(std::string_view pattern, Handler h) {
  auto rt = std::make_shared<Route>();
  rt->pattern = std::string(pattern);
  std::string_view path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    rt->method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    if (!IsMethodToken(rt->method)) return base::Errorf("route %q: bad method", pattern);
  }
  if (path.empty() || path.front() != '/') return base::Errorf("route %q: path must begin with /", pattern);
  bool trailing = false;
  auto segs = SplitPath(path, false, &trailing);
  // A pattern ending in "/" covers everything below it; "/" itself has no segments and so covers
  // all paths.
  rt->subtree = trailing;
  for (auto& s : *segs) {
    Segment seg;
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') {
      seg.wild = true;
      seg.text = s.substr(1, s.size() - 2);
      if (seg.text.empty() || seg.text.find_first_of("{}") != std::string::npos) {
        return base::Errorf("route %q: bad wildcard %q", pattern, s);
      }
    } else {
      if (s.empty() || s.find_first_of("{}") != std::string::npos) {
        return base::Errorf("route %q: bad segment %q", pattern, s);
      }
      seg.text = s;
    }
    rt->segs.push_back(std::move(seg));
  }
  if (!h) return base::Errorf("route %q: no handler", pattern);
  rt->handler = std::move(h);
  for (const auto& other : routes_) {
    // Methods must be equal to conflict, so "GET /a" and "/a" can coexist; Find chooses between
    // them by method fit.
    if (other->method != rt->method || other->subtree != rt->subtree || other->segs.size() != rt->segs.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < rt->segs.size() && same; ++i) {
      const auto& a = rt->segs[i];
      const auto& b = other->segs[i];
      // Wildcard names are ignored: "/a/{x}" and "/a/{y}" match the same paths, so the second is
      // refused.
      same = a.wild == b.wild && (a.wild || a.text == b.text);
    }
    if (same) return base::Errorf("route %q: conflicts with %q", pattern, other->pattern);
  }
  routes_.push_back(std::move(rt));
  return base::Ok();
}

bool Router::Matches(const Route& rt, const std::vector<std::string>& segs, bool trailingSlash) {
  // The pattern "/a/" takes "/a/" and "/a/b" but not "/a", which has as many segments but no
  // trailing slash.
  if (rt.subtree) {
    if (segs.size() < rt.segs.size()) return false;
    if (segs.size() == rt.segs.size() && !trailingSlash) return false;
  } else {
    if (segs.size() != rt.segs.size() || trailingSlash) {
      // "/" as an exact pattern cannot exist (it is the root subtree), so an exact pattern
      // never matches a path that ends in a slash.
      return false;
    }
  }
  for (std::size_t i = 0; i < rt.segs.size(); ++i) {
    const auto& s = rt.segs[i];
    // A wildcard needs a non-empty segment, so "/a/{x}/c" does not match "/a//c".
    if (s.wild ? segs[i].empty() : segs[i] != s.text) return false;
  }
  return true;
}

// Positive when a is more specific. The first position where just one side is a wildcard decides,
// then the longer pattern wins, then exact beats subtree. Literal texts are not compared: Find
// passes only routes that match the same path, so they agree there.
int Router::Compare(const Route& a, const Route& b) {
  const std::size_t n = std::min(a.segs.size(), b.segs.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.segs[i].wild != b.segs[i].wild) return a.segs[i].wild ? -1 : 1;
  }
  if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size() ? 1 : -1;
  if (a.subtree != b.subtree) return a.subtree ? -1 : 1;
  return 0;
}

// Returns no handler when nothing fits. An empty allow list then means that no route matched the
// path, or that it has a bad escape; a filled one means that only the method was wrong.
Router::Match Router::Find(std::string_view method, std::string_view rawPath) const {
  Match m;
  bool trailing = false;
  auto segs = SplitPath(rawPath, true, &trailing);
  if (!segs) return m;
  const Route* best = nullptr;
  int bestFit = -1;
  for (const auto& rt : routes_) {
    if (!Matches(*rt, *segs, trailing)) continue;
    int fit = MethodFit(rt->method, method);
    if (fit < 0) {
      m.allow.push_back(rt->method);
      if (rt->method == "GET") m.allow.emplace_back("HEAD");
      continue;
    }
    if (best) {
      int c = Compare(*rt, *best);
      // Specificity outranks method: for GET /a/b, an any-method "/a/b" beats "GET /a/{x}". Only
      // between equal shapes does the better fit win, so for HEAD a HEAD route replaces a GET one.
      if (c < 0 || (c == 0 && fit <= bestFit)) continue;
    }
    best = rt.get();
    bestFit = fit;
  }
  if (!best) {
    std::sort(m.allow.begin(), m.allow.end());
    m.allow.erase(std::unique(m.allow.begin(), m.allow.end()), m.allow.end());
    return m;
  }
  m.allow.clear();
  // Points into the route held by routes_, so the match must not outlive the router's entry.
  m.handler = &best->handler;
  m.pattern = best->pattern;
  for (std::size_t i = 0; i < best->segs.size(); ++i) {
    if (best->segs[i].wild) m.values.emplace_back(best->segs[i].text, (*segs)[i]);
  }
  return m;
}

asio::awaitable<void> Router::Serve(Request& r) const {
  // Find needs the path as sent: given the decoded one, it would decode twice and treat an escaped
  // slash as a separator.
  auto m = Find(r.Method(), r.RawPath());
  if (!m.handler) {
    if (m.allow.empty()) {
      co_await r.Respond(404, "text/plain; charset=utf-8", "404 page not found\n");
      co_return;
    }
    std::string allow;
    for (const auto& a : m.allow) allow += (allow.empty() ? "" : ", ") + a;
    Response resp;
    resp.status = 405;
    resp.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Allow", allow}};
    resp.body = "Method Not Allowed\n";
    co_await r.Respond(std::move(resp));
    co_return;
  }
  // Must happen before the handler runs, since PathValue reads these.
  r.SetPathValues(std::move(m.values));
  co_await (*m.handler)(r);
}

Handler Router::AsHandler() const {
  // Captures the router by pointer, so the router must outlive the handler and stay where it is.
  return [this](Request& r) { return Serve(r); };
}

}  // namespace ravo::http
