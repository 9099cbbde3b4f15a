#include "base/json.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace ravo::base {
namespace {

namespace json = boost::json;

TEST(JSON, StringEscaping) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"é€😀", "\"é€😀\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},     // overlong "/"
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate
      {"/", R"("/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(JSONString(c.in), c.want);
  }
}

TEST(JSON, ErrorBody) {
  EXPECT_EQ(ErrorJSON("no topic"), R"({"error":"no topic"})");
  EXPECT_EQ(ErrorJSON("bad \"name\" <x>"), R"({"error":"bad \"name\" \u003cx\u003e"})");
}

TEST(JSON, MarshalForms) {
  json::object inner;
  inner["z"] = 1;
  inner["a"] = json::array{true, nullptr, 2.5, -3, std::uint64_t{18446744073709551615ull}};
  json::object o;
  o["b"] = "x&y";
  o["a"] = std::move(inner);
  o["e"] = json::object{};
  o["f"] = json::array{};

  EXPECT_EQ(Marshal(o), R"({"b":"x\u0026y","a":{"z":1,"a":[true,null,2.5,-3,18446744073709551615]},"e":{},"f":[]})");
  EXPECT_EQ(Marshal(o, {.sortKeys = true}),
            R"({"a":{"a":[true,null,2.5,-3,18446744073709551615],"z":1},"b":"x\u0026y","e":{},"f":[]})");
  EXPECT_EQ(Marshal(json::object{{"k", json::array{1, 2}}, {"e", json::object{}}}, {.indent = 2}),
            "{\n  \"k\": [\n    1,\n    2\n  ],\n  \"e\": {}\n}");
  EXPECT_EQ(Marshal(json::value(0.1)), "0.1");
  EXPECT_EQ(Marshal(json::value(1e21)), "1e+21");
  EXPECT_EQ(Marshal(json::value(std::numeric_limits<double>::quiet_NaN())), "null");
}

TEST(JSON, ParseRoundTripsEscapes) {
  auto v = ParseJSON(Marshal(json::object{{"t", "<a&b>\xe2\x80\xa8"}}));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->at("t").as_string(), "<a&b>\xe2\x80\xa8");
}

TEST(JSON, ParseErrors) {
  EXPECT_TRUE(ParseJSON("  {\"a\":1}\n"));
  for (const char* bad : {"", "{", "{\"a\":1} x", "{\"a\":1}{}", "[1,]", "nul", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(" at offset "), std::string::npos) << r.error().message();
  }
  std::string deep(100000, '[');
  EXPECT_FALSE(ParseJSON(deep));
}

TEST(JSON, EqualFold) {
  EXPECT_TRUE(EqualFold("Public_URL", "public_url"));
  EXPECT_FALSE(EqualFold("listen", "listen2"));
  EXPECT_FALSE(EqualFold("a_b", "a-b"));
}

}  // namespace
}  // namespace ravo::base
