/*
 * Keeps a list of parsed patterns and picks the most specific one that fits a request's path and
 * method. A request path is split once into raw views, the routes are scanned in turn, and the
 * winner's wildcard values are decoded last. Splitting comes before decoding, so an escaped slash
 * never separates segments. Without a winner, a second scan gathers the methods that decide
 * between 405 and 404. No lock guards the list, so registration must not overlap with matching.
 */
#include "http/router.hpp"

#include "base/format.hpp"

#include <algorithm>
#include <array>

namespace ravo::http {

// Inner empty segments are kept: "/a//b" gives "a", "" and "b". Both "/" and an empty path give no
// segments and a trailing slash.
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

// Methods are compared by exact case, and only capital letters pass, so neither "get" nor
// "M-SEARCH" can be registered.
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

// Handle refuses longer patterns, which keeps each index taken from a route's segments inside the
// fixed array of views.
constexpr std::size_t kMaxPatternSegments = 16;

}  // namespace

// A request path's segments as sent (still escaped): views into the path, split once per
// request. Patterns have at most kMaxPatternSegments segments, so the views of the first ones
// are all a match reads; n counts every segment of the path.
struct Router::Segments {
  std::array<std::string_view, kMaxPatternSegments> raw;
  std::size_t n = 0;
  bool trailingSlash = false;
};

namespace {

// Splits path as SplitPath does, without copying or decoding; false on a bad escape anywhere.
bool SplitRaw(std::string_view path, Router::Segments& out) {
  // Checking the whole path up front lets DecodesTo read two characters past a "%" and lets Find
  // dereference a decode result untested. out must be fresh, since its count and flag are not
  // reset here.
  if (!ValidEscapes(path)) return false;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) {
    out.trailingSlash = true;
    return true;
  }
  while (true) {
    auto slash = path.find('/');
    // Segments past the sixteenth are only counted: a path of 20 leaves n at 20 with 16 views, and
    // a subtree pattern can still match it.
    if (out.n < out.raw.size()) out.raw[out.n] = path.substr(0, slash);
    ++out.n;
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
    if (path.empty()) {
      out.trailingSlash = true;
      break;
    }
  }
  return true;
}

// Whether a segment as sent (its escapes valid) decodes to text.
bool DecodesTo(std::string_view raw, std::string_view text) {
  if (raw.find('%') == std::string_view::npos) return raw == text;
  std::size_t j = 0;
  // i walks the escaped text and j the decoded one. For "a%62" against "ab", the escape at i = 1
  // gives 6 * 16 + 2 = 98, which is "b"; j ends at 2, the length of text.
  for (std::size_t i = 0; i < raw.size(); ++i, ++j) {
    char c = raw[i];
    if (c == '%') {
      c = static_cast<char>(HexVal(raw[i + 1]) * 16 + HexVal(raw[i + 2]));
      i += 2;
    }
    if (j >= text.size() || text[j] != c) return false;
  }
  return j == text.size();
}

}  // namespace

// The route joins the list only after the last check, so a failed call leaves the router as it
// was.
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
  // Without decoding the split cannot fail, so segs is used untested. Pattern text is therefore
  // literal: a segment "%20" in a pattern matches "%2520" in a request.
  auto segs = SplitPath(path, false, &trailing);
  // The pattern "/" has no segments and is a subtree, so it matches every path with valid escapes.
  rt->subtree = trailing;
  if (segs->size() > kMaxPatternSegments) {
    return base::Errorf("route %q: more than %d segments", pattern, kMaxPatternSegments);
  }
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
    if (other->method != rt->method || other->subtree != rt->subtree || other->segs.size() != rt->segs.size()) {
      continue;
    }
    bool same = true;
    for (std::size_t i = 0; i < rt->segs.size() && same; ++i) {
      const auto& a = rt->segs[i];
      const auto& b = other->segs[i];
      // Wildcard names do not count: "/a/{x}" conflicts with "/a/{y}", since no request could tell
      // them apart.
      same = a.wild == b.wild && (a.wild || a.text == b.text);
    }
    if (same) return base::Errorf("route %q: conflicts with %q", pattern, other->pattern);
  }
  // Each route has its own allocation, so the handler pointer in a Match stays valid when the
  // vector grows.
  routes_.push_back(std::move(rt));
  return base::Ok();
}

bool Router::Matches(const Route& rt, const Segments& segs) {
  if (rt.subtree) {
    if (segs.n < rt.segs.size()) return false;
    // The subtree "/a/" takes "/a/" and "/a/b" but not "/a", which has the same segment count and
    // no trailing slash.
    if (segs.n == rt.segs.size() && !segs.trailingSlash) return false;
  } else {
    if (segs.n != rt.segs.size() || segs.trailingSlash) {
      // "/" as an exact pattern cannot exist (it is the root subtree), so an exact pattern
      // never matches a path that ends in a slash.
      return false;
    }
  }
  for (std::size_t i = 0; i < rt.segs.size(); ++i) {
    const auto& s = rt.segs[i];
    // Testing the raw view for emptiness is enough, as a valid escape decodes to exactly one byte.
    // "/a/{x}/b" thus refuses "/a//b".
    if (s.wild ? segs.raw[i].empty() : !DecodesTo(segs.raw[i], s.text)) return false;
  }
  return true;
}

// The first position where just one side is a wildcard decides, so "/a/{x}" beats "/{y}/b".
// Literal texts are not compared: best passes only routes that match the same path, where they
// agree.
int Router::Compare(const Route& a, const Route& b) {
  const std::size_t n = std::min(a.segs.size(), b.segs.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.segs[i].wild != b.segs[i].wild) return a.segs[i].wild ? -1 : 1;
  }
  if (a.segs.size() != b.segs.size()) return a.segs.size() > b.segs.size() ? 1 : -1;
  if (a.subtree != b.subtree) return a.subtree ? -1 : 1;
  return 0;
}

const Router::Route* Router::best(std::string_view method, const Segments& segs) const {
  const Route* best = nullptr;
  int bestFit = -1;
  for (const auto& rt : routes_) {
    if (!Matches(*rt, segs)) continue;
    int fit = MethodFit(rt->method, method);
    if (fit < 0) continue;
    if (best) {
      int c = Compare(*rt, *best);
      // Method fit only breaks ties between equal paths: for HEAD, "HEAD /a" (2) beats "GET /a"
      // (1), which beats "/a" (0). A more specific path wins whatever its fit, so "/a/b" beats
      // "GET /a/{x}" for a GET.
      if (c < 0 || (c == 0 && fit <= bestFit)) continue;
    }
    best = rt.get();
    bestFit = fit;
  }
  return best;
}

std::vector<std::string> Router::allowed(std::string_view method, const Segments& segs) const {
  std::vector<std::string> allow;
  for (const auto& rt : routes_) {
    if (!Matches(*rt, segs) || MethodFit(rt->method, method) >= 0) continue;
    allow.push_back(rt->method);
    if (rt->method == "GET") allow.emplace_back("HEAD");
  }
  // Sorting must come first, because std::unique removes only neighbouring duplicates.
  std::sort(allow.begin(), allow.end());
  allow.erase(std::unique(allow.begin(), allow.end()), allow.end());
  return allow;
}

Router::Match Router::Find(std::string_view method, std::string_view rawPath) const {
  Match m;
  Segments segs;
  // A bad escape returns no handler and an empty allow list, just like a path that nothing
  // matches.
  if (!SplitRaw(rawPath, segs)) return m;
  const Route* rt = best(method, segs);
  if (!rt) {
    m.allow = allowed(method, segs);
    return m;
  }
  m.handler = &rt->handler;
  m.pattern = rt->pattern;
  for (std::size_t i = 0; i < rt->segs.size(); ++i) {
    if (rt->segs[i].wild) m.values.emplace_back(rt->segs[i].text, *PercentDecode(segs.raw[i], false));
  }
  return m;
}

// allow is taken by value so that it lives in the coroutine's frame; Serve has returned, and its
// locals are gone, by the time this runs.
asio::awaitable<void> Router::refuse(Request& r, std::vector<std::string> allow) {
  if (allow.empty()) {
    co_await r.Respond(404, "text/plain; charset=utf-8", "404 page not found\n");
    co_return;
  }
  std::string list;
  for (const auto& a : allow) list += (list.empty() ? "" : ", ") + a;
  Response resp;
  resp.status = 405;
  resp.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"Allow", list}};
  resp.body = "Method Not Allowed\n";
  co_await r.Respond(std::move(resp));
}

asio::awaitable<void> Router::Serve(Request& r) const {
  Segments segs;
  if (!SplitRaw(r.RawPath(), segs)) return refuse(r, {});
  const Route* rt = best(r.Method(), segs);
  if (!rt) return refuse(r, allowed(r.Method(), segs));
  // Drops values left by an earlier match on the same Request, such as one from an outer router.
  r.ClearPathValues();
  for (std::size_t i = 0; i < rt->segs.size(); ++i) {
    // The views point into the request's raw path, and AddPathValue decodes them into the
    // request's own strings, so nothing the handler reads depends on segs after this function
    // returns.
    if (rt->segs[i].wild) r.AddPathValue(rt->segs[i].text, segs.raw[i]);
  }
  return rt->handler(r);
}

Handler Router::AsHandler() const {
  return [this](Request& r) { return Serve(r); };
}

}  // namespace ravo::http
