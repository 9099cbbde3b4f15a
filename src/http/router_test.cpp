#include "http/router.hpp"

#include <gtest/gtest.h>

#include <map>

namespace ravo::http {
namespace {

Handler Named() {
  return [](Request&) -> asio::awaitable<void> { co_return; };
}

// The console's route table plus a few patterns that exercise precedence.
Router ConsoleRouter() {
  Router r;
  for (const char* p : {"POST /v1/pub/{vhost}/{topic}", "GET /v1/sub/{vhost}/{topic}/{sub}", "/api/setup/", "/",
                        "GET /api/vhosts", "POST /api/vhosts", "GET /api/vhosts/{name}", "DELETE /api/vhosts/{name}",
                        "GET /api/vhosts/{name}/topics", "GET /api/vhosts/main", "/files/", "GET /files/{name}/raw"}) {
    EXPECT_TRUE(r.Handle(p, Named())) << p;
  }
  return r;
}

TEST(Router, PicksMostSpecificPatternAndFallsThroughOnMethod) {
  struct Case {
    const char* method;
    const char* path;
    const char* want;  // "" = no handler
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
    ASSERT_NE(m.handler, nullptr);
    EXPECT_EQ(m.pattern, c.want);
    for (const auto& [k, v] : c.values) {
      auto it = std::find_if(m.values.begin(), m.values.end(), [&](auto& kv) { return kv.first == k; });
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
  EXPECT_EQ(m.allow, (std::vector<std::string>{"DELETE", "GET", "HEAD", "POST"}));

  m = r.Find("GET", "/other");
  EXPECT_EQ(m.handler, nullptr);
  EXPECT_TRUE(m.allow.empty());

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
  for (const char* p : {"GET /a/{y}", "get /b", "GET b", "", "/a/{}", "/a/x{y}", "/a//b", "GET"}) {
    EXPECT_FALSE(r.Handle(p, Named())) << p;
  }
  EXPECT_TRUE(r.Handle("POST /a/{y}", Named()));
  EXPECT_TRUE(r.Handle("/a/{y}", Named()));
  EXPECT_TRUE(r.Handle("/a/{y}/", Named()));
}

TEST(Request, ParsesQueryAndDecodesEscapes) {
  EXPECT_EQ(PercentDecode("a%20b+c", true), "a b c");
  EXPECT_EQ(PercentDecode("a%20b+c", false), "a b+c");
  EXPECT_EQ(PercentDecode("%zz", false), std::nullopt);
  EXPECT_EQ(PercentDecode("%4", false), std::nullopt);
  EXPECT_EQ(PercentDecode("%", false), std::nullopt);
}

}  // namespace
}  // namespace ravo::http
