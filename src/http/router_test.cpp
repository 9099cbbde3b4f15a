/*
 * Checks the router through its public calls: patterns go in through Handle, Find reports the
 * chosen handler, pattern, path values and allowed methods, and Serve runs a handler on a Request.
 * The lookup tests work on tables or single calls and need no I/O. The Serve test drives
 * coroutines on a local io_context with a fake connection that records the status. The last test
 * covers percent decoding by itself.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <map>

namespace ravo::http {
namespace {

// The handler does nothing, because the lookup tests tell routes apart by the pattern Find returns
// and not by what the handler does.
Handler Named() {
  return [](Request&) -> asio::awaitable<void> { co_return; };
}

// The console's route table plus a few patterns that exercise precedence.
Router ConsoleRouter() {
  Router r;
  // General patterns come before the ones that must beat them ("/" before "GET /api/vhosts",
  // "{name}" before "main", "/files/" before "GET /files/{name}/raw"), so a router that took the
  // first registered match would fail the table below.
  for (const char* p : {"POST /v1/pub/{vhost}/{topic}", "GET /v1/sub/{vhost}/{topic}/{sub}", "/api/setup/", "/",
                        "GET /api/vhosts", "POST /api/vhosts", "GET /api/vhosts/{name}", "DELETE /api/vhosts/{name}",
                        "GET /api/vhosts/{name}/topics", "GET /api/vhosts/main", "/files/", "GET /files/{name}/raw"}) {
    // A refused pattern is reported by name and the loop goes on, so the remaining routes are
    // still registered.
    EXPECT_TRUE(r.Handle(p, Named())) << p;
  }
  return r;
}

TEST(Router, PicksMostSpecificPatternAndFallsThroughOnMethod) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;  // "" = no handler
    // Lists just the values to check. An empty map checks none, even where the pattern has
    // wildcards, as in the HEAD row.
    std::map<std::string, std::string> values;
  };
  const Case cases[] = {
      {"POST", "/v1/pub/main/orders", "POST /v1/pub/{vhost}/{topic}", {{"vhost", "main"}, {"topic", "orders"}}},
      // A method that no specific pattern takes falls through to the catch-all.
      {"GET", "/v1/pub/main/orders", "/", {}},
      {"PUT", "/v1/pub/main/orders", "/", {}},
      {"GET", "/v1/sub/main/orders/s1", "GET /v1/sub/{vhost}/{topic}/{sub}",
       {{"vhost", "main"}, {"topic", "orders"}, {"sub", "s1"}}},
      {"HEAD", "/v1/sub/main/orders/s1", "GET /v1/sub/{vhost}/{topic}/{sub}", {}},
      {"POST", "/v1/sub/main/orders/s1", "/", {}},
      // One segment per wildcard: too few, too many, empty or trailing slash do not match.
      {"POST", "/v1/pub/main", "/", {}},
      {"POST", "/v1/pub/main/orders/extra", "/", {}},
      {"POST", "/v1/pub//orders", "/", {}},
      {"POST", "/v1/pub/main/orders/", "/", {}},
      // Each segment is decoded on its own: an escaped slash stays inside it.
      {"POST", "/v1/pub/ma%2Fin/or%20ders", "POST /v1/pub/{vhost}/{topic}", {{"vhost", "ma/in"}, {"topic", "or ders"}}},
      // A literal segment matches its escaped spelling, but not an escaped slash inside it.
      {"POST", "/v1/p%75b/main/orders", "POST /v1/pub/{vhost}/{topic}", {{"vhost", "main"}, {"topic", "orders"}}},
      {"GET", "/api/vhosts/ma%69n", "GET /api/vhosts/main", {}},
      {"GET", "/api/vhosts/mai", "GET /api/vhosts/{name}", {{"name", "mai"}}},
      {"GET", "/api/vhosts/mainx", "GET /api/vhosts/{name}", {{"name", "mainx"}}},
      {"GET", "/files%2Fa/raw", "/", {}},
      // Subtree patterns.
      {"GET", "/api/setup/status", "/api/setup/", {}},
      {"DELETE", "/api/setup/a/b/c", "/api/setup/", {}},
      {"GET", "/api/setup/", "/api/setup/", {}},
      {"GET", "/api/setup", "/", {}},
      {"GET", "/", "/", {}},
      {"GET", "/index.html", "/", {}},
      // A literal beats a wildcard at the same place; exact beats subtree.
      {"GET", "/api/vhosts/main", "GET /api/vhosts/main", {}},
      {"GET", "/api/vhosts/other", "GET /api/vhosts/{name}", {{"name", "other"}}},
      {"DELETE", "/api/vhosts/main", "DELETE /api/vhosts/{name}", {{"name", "main"}}},
      {"GET", "/api/vhosts/x/topics", "GET /api/vhosts/{name}/topics", {{"name", "x"}}},
      {"GET", "/files/a/raw", "GET /files/{name}/raw", {{"name", "a"}}},
      {"POST", "/files/a/raw", "/files/", {}},
      {"GET", "/files/a/raw/more", "/files/", {}},
  };
  Router r = ConsoleRouter();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto m = r.Find(c.method, c.path);
    // The "/" route takes any method and path here, so a row always has a handler. A failed ASSERT
    // ends the whole test, leaving later rows unchecked, while the EXPECT lines let it go on.
    ASSERT_NE(m.handler, nullptr);
    EXPECT_EQ(m.pattern, c.want);
    for (const auto& [k, v] : c.values) {
      auto it = std::find_if(m.values.begin(), m.values.end(), [&](auto& kv) { return kv.first == k; });
      // Must stop here on a missing name, since the next line dereferences the iterator.
      ASSERT_NE(it, m.values.end()) << k;
      EXPECT_EQ(it->second, v);
    }
  }
}

TEST(Router, MethodOnlyMatchesGive405WithAllowElse404) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /items/{id}", Named()));
  ASSERT_TRUE(r.Handle("DELETE /items/{id}", Named()));
  ASSERT_TRUE(r.Handle("POST /items/", Named()));

  auto m = r.Find("PUT", "/items/7");
  EXPECT_EQ(m.handler, nullptr);
  // The comparison depends on order: the list is sorted and has no repeats. HEAD comes from the
  // GET pattern, and POST from the subtree "/items/", which also covers "/items/7".
  EXPECT_EQ(m.allow, (std::vector<std::string>{"DELETE", "GET", "HEAD", "POST"}));

  // No pattern covers this path under any method, so the allow list is empty. That is what
  // separates a 404 from a 405.
  m = r.Find("GET", "/other");
  EXPECT_EQ(m.handler, nullptr);
  EXPECT_TRUE(m.allow.empty());

  // A bad escape anywhere matches nothing at all.
  for (const char* path : {"/items/%zz", "/items/7%", "/it%4/7"}) {
    // PUT has no pattern, yet "/items/..." lies under "POST /items/". Were the bad escape ignored,
    // allow would be filled, so its being empty shows the path itself was refused.
    m = r.Find("PUT", path);
    EXPECT_EQ(m.handler, nullptr) << path;
    EXPECT_TRUE(m.allow.empty()) << path;
  }

  // A pattern with a method beats the same path without one; without it the any-method
  // pattern takes the rest.
  ASSERT_TRUE(r.Handle("/items/{id}", Named()));
  EXPECT_EQ(r.Find("GET", "/items/7").pattern, "GET /items/{id}");
  EXPECT_EQ(r.Find("PUT", "/items/7").pattern, "/items/{id}");
  // An exact HEAD pattern beats GET's implicit HEAD.
  ASSERT_TRUE(r.Handle("HEAD /items/{id}", Named()));
  EXPECT_EQ(r.Find("HEAD", "/items/7").pattern, "HEAD /items/{id}");
}

TEST(Router, RejectsBadAndDuplicatePatterns) {
  Router r;
  ASSERT_TRUE(r.Handle("GET /a/{x}", Named()));
  // In order: a duplicate that differs just in its wildcard name, a lower-case method, a path
  // without a leading slash, an empty pattern, an unnamed wildcard, a wildcard sharing its segment
  // with a literal, an empty segment, a method without a path, and 17 segments.
  for (const char* p : {"GET /a/{y}", "get /b", "GET b", "", "/a/{}", "/a/x{y}", "/a//b", "GET",
                        "/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17"}) {
    EXPECT_FALSE(r.Handle(p, Named())) << p;
  }
  // These share the shape of "GET /a/{x}" but differ in method, in having none, or in the trailing
  // slash, so they are not duplicates. The 16-segment pattern sits exactly on the limit that 17
  // exceeds.
  EXPECT_TRUE(r.Handle("POST /a/{y}", Named()));
  EXPECT_TRUE(r.Handle("/a/{y}", Named()));
  EXPECT_TRUE(r.Handle("/a/{y}/", Named()));
  EXPECT_TRUE(r.Handle("/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16", Named()));
  // A path longer than any pattern still matches a subtree.
  EXPECT_EQ(r.Find("GET", "/a/b/1/2/3/4/5/6/7/8/9/10/11/12/13/14/15/16/17/18").pattern, "/a/{y}/");
}

// The router hands each request its decoded path values; a connection's Request, reset for
// its next request, keeps none of the previous one's values or query.
TEST(Router, ServeSetsPathValuesOnAReusedRequest) {
  struct NoConn final : Request::Conn {
    std::string_view Method() const override { return method; }
    std::string_view Target() const override { return {}; }
    std::string_view Header(std::string_view) const override { return {}; }
    bool HasHeader(std::string_view) const override { return false; }
    std::optional<std::uint64_t> ContentLength() const override { return std::nullopt; }
    std::string RemoteAddr() const override { return {}; }
    asio::awaitable<base::Result<std::string>> ReadBody(std::size_t) override {
      co_return base::Result<std::string>(boost::system::in_place_value);
    }
    asio::awaitable<base::Result<void>> Respond(Response r) override {
      // Keeps just the status, which is all the test reads back. Zero means unanswered, so serve
      // must clear it before each request.
      status = r.status;
      co_return base::Ok();
    }
    asio::awaitable<base::Result<void>> StartStream(int, Headers) override { co_return base::Ok(); }
    asio::awaitable<base::Result<void>> WriteChunk(std::string_view) override { co_return base::Ok(); }
    // No route here upgrades, so a call would be a mistake in the test and ends the process.
    asio::awaitable<base::Result<std::unique_ptr<WebSocket>>> Upgrade(asio::any_io_executor) override { std::abort(); }
    bool Answered() const override { return status != 0; }
    std::string method = "POST";
    int status = 0;
  };
  std::string seen;
  Router rt;
  // The coroutine reaches seen through a captured reference, so seen is declared before the router
  // that holds the handler.
  ASSERT_TRUE(rt.Handle("POST /v1/pub/{vhost}/{topic}", [&](Request& r) -> asio::awaitable<void> {
    seen = std::string(r.PathValue("vhost")) + "|" + std::string(r.PathValue("topic")) + "|" + r.Query("a");
    co_return;
  }));
  ASSERT_TRUE(rt.Handle("POST /other/{x}", [&](Request& r) -> asio::awaitable<void> {
    // This pattern has no "vhost", so a value left by the previous request would show up between
    // the bars.
    seen = std::string(r.PathValue("x")) + "|" + std::string(r.PathValue("vhost")) + "|" + r.Query("a");
    co_return;
  }));
  asio::io_context io;
  NoConn conn;
  Request req(conn, "/v1/pub/m%2Fa/a-topic-name-longer-than-short", "a=1");
  auto serve = [&](std::string_view path, std::string_view query) {
    req.Reset(conn, path, query);
    // Cleared so that an empty string afterwards proves no handler ran.
    seen.clear();
    conn.status = 0;
    asio::co_spawn(io, rt.Serve(req), asio::detached);
    // An io_context that ran out of work stays stopped, and run would then return at once.
    // Restarting lets each call run its coroutine to the end before the checks.
    io.restart();
    io.run();
  };
  serve("/v1/pub/m%2Fa/a-topic-name-longer-than-short", "a=1");
  EXPECT_EQ(seen, "m/a|a-topic-name-longer-than-short|1");
  // Path is decoded whole, so the escaped slash now looks like a separator. Matching has to use
  // the raw path, where "m%2Fa" is still one segment.
  EXPECT_EQ(req.Path(), "/v1/pub/m/a/a-topic-name-longer-than-short");
  serve("/v1/pub/b/c", "");
  // Shorter values and an empty query follow longer ones: leftovers would give something like
  // "b|c|1".
  EXPECT_EQ(seen, "b|c|");
  serve("/other/%41", "");
  EXPECT_EQ(seen, "A||");
  EXPECT_EQ(req.RawPath(), "/other/%41");
  serve("/nothing", "");
  EXPECT_EQ(seen, "");
  EXPECT_EQ(conn.status, 404);
  conn.method = "GET";
  serve("/other/x", "");
  // "/other/{x}" is registered for POST alone, so the path matches but GET does not.
  EXPECT_EQ(conn.status, 405);
}

TEST(Request, ParsesQueryAndDecodesEscapes) {
  // The flag decides whether "+" becomes a space; "%20" is decoded either way.
  EXPECT_EQ(PercentDecode("a%20b+c", true), "a b c");
  EXPECT_EQ(PercentDecode("a%20b+c", false), "a b+c");
  // Non-hex digits, a single digit or a bare "%" fail the whole decode instead of being kept as
  // text.
  EXPECT_EQ(PercentDecode("%zz", false), std::nullopt);
  EXPECT_EQ(PercentDecode("%4", false), std::nullopt);
  EXPECT_EQ(PercentDecode("%", false), std::nullopt);
}

}  // namespace
}  // namespace ravo::http
