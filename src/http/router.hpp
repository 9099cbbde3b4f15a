// The request router.
//
// A pattern is "METHOD /path" or "/path" (any method). Each "{name}" segment matches exactly
// one non-empty path segment, whose decoded value the handler reads with PathValue(name). A
// pattern ending in "/" also matches everything below it ("/api/setup/" matches
// "/api/setup/status"). A "GET" pattern also answers HEAD.
//
// Among the patterns that match a request, the most specific wins: comparing segment by
// segment, a literal beats a "{name}", a longer pattern beats its own subtree, an exact end
// beats a subtree end, and at equal paths a pattern with a method beats one without. A pattern
// whose method does not fit is simply not a match, so the request falls through to a less
// specific pattern ("POST /v1/pub/{v}/{t}" does not shadow "/" for a GET). When only patterns
// for other methods match, the answer is 405 with "Allow"; when nothing matches, 404.
#pragma once

#include "base/result.hpp"
#include "http/request.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravo::http {

class Router {
 public:
  // Fails on a malformed pattern or a pattern registered twice.
  base::Result<void> Handle(std::string_view pattern, Handler h);

  struct Match {
    const Handler* handler = nullptr;  // null when nothing matched
    std::string pattern;               // the winning pattern as registered
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<std::string> allow;  // with no handler: methods that would have matched
  };
  // rawPath is the request path as sent; each segment is decoded on its own, so an escaped
  // "/" stays inside its segment.
  Match Find(std::string_view method, std::string_view rawPath) const;

  // Dispatches a request (the server's root handler). A matched request goes to its handler's
  // own coroutine, with no frame of the router's in between, and the match allocates nothing.
  asio::awaitable<void> Serve(Request& r) const;
  // A Handler that dispatches through this router, which must outlive it.
  Handler AsHandler() const;

  // A request path split for matching (router.cpp).
  struct Segments;

 private:
  struct Segment {
    std::string text;   // literal text, or the wildcard's name
    bool wild = false;
  };
  struct Route {
    std::string pattern;
    std::string method;  // empty: any
    std::vector<Segment> segs;
    bool subtree = false;
    Handler handler;
  };
  static bool Matches(const Route& rt, const Segments& segs);
  static int Compare(const Route& a, const Route& b);  // > 0 when a is more specific
  // The winning route for a request, or null.
  const Route* best(std::string_view method, const Segments& segs) const;
  // Without a winner: the methods that patterns for other methods would have taken, sorted.
  std::vector<std::string> allowed(std::string_view method, const Segments& segs) const;
  static asio::awaitable<void> refuse(Request& r, std::vector<std::string> allow);
  std::vector<std::shared_ptr<Route>> routes_;
};

// Splits a path into its segments ("/a/b/" gives "a", "b" and a trailing slash), decoding
// each when decode is set (a bad escape then gives nullopt).
std::optional<std::vector<std::string>> SplitPath(std::string_view path, bool decode, bool* trailingSlash);

}  // namespace ravo::http
