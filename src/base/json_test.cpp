/*
 * Pins the exact text that the JSON writers produce and what the parser accepts, refuses and
 * reports. Expected output is compared byte for byte, so a change in escaping, member order or
 * number form fails here. Two tests feed written text back to the parser, which holds the two
 * sides to each other.
 */
#include "base/json.hpp"

#include <cstdlib>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace ravo::base {
namespace {

namespace json = boost::json;

TEST(JSON, StringEscaping) {
  // The row with control bytes passes its length, 3, because a plain literal would end at its
  // leading NUL. Ill-formed input yields one U+FFFD per byte in these rows: two for \xc0\xaf,
  // three for the surrogate.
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
  // The last element is the largest uint64; a detour through double would change its digits.
  inner["a"] = json::array{true, nullptr, 2.5, -3, std::uint64_t{18446744073709551615ull}};
  json::object o;
  o["b"] = "x&y";
  o["a"] = std::move(inner);
  o["e"] = json::object{};
  o["f"] = json::array{};

  EXPECT_EQ(Marshal(o), R"({"b":"x\u0026y","a":{"z":1,"a":[true,null,2.5,-3,18446744073709551615]},"e":{},"f":[]})");
  // Sorting reaches nested objects too: the inner z, a comes out as a, z.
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

// Numbers with a fraction or an exponent read as the nearest double, so what is written reads
// back as itself (found by fuzzing: the fast conversion drifted by a few ulps on each pass).
TEST(JSON, ParseReadsNumbersExactly) {
  for (const char* text : {"-92452772773801860184273879038018601842738790380186018427387904", "-9.245277277380186e+44",
                           "0.1", "2.2250738585072014e-308", "1.7976931348623157e308", "123456789012345678901234567890e-10"}) {
    SCOPED_TRACE(text);
    auto v = ParseJSON(text);
    ASSERT_TRUE(v);
    ASSERT_TRUE(v->is_double());
    // strtod is the independent reference, and the comparison is exact, so an error of one ulp
    // fails.
    EXPECT_EQ(v->as_double(), std::strtod(text, nullptr));
    auto back = ParseJSON(Marshal(*v));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_number<double>(), v->as_double());  // the writer may give an integer form
  }
  // Beyond the range of a double the reader's own answer stands.
  auto big = ParseJSON("[1e400, 1e-400]");
  ASSERT_TRUE(big);
}

TEST(JSON, ParseErrors) {
  EXPECT_TRUE(ParseJSON("  {\"a\":1}\n"));
  // The last text holds a byte that is not UTF-8: the writer replaces such bytes, the reader
  // refuses them.
  for (const char* bad : {"", "{", "{\"a\":1} x", "{\"a\":1}{}", "[1,]", "nul", "\"\xff\""}) {
    SCOPED_TRACE(bad);
    auto r = ParseJSON(bad);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(" at offset "), std::string::npos) << r.error().message();
  }
  // A parser using one stack frame per bracket could exhaust the stack here; the result has to be
  // an ordinary error.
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
