/*
 * Checks that sentinels are found by identity through two layers of wrapping, that format verbs
 * render as expected, and that the RAVO_TRY_ASSIGN macro hands a failure on to the caller.
 */
#include "base/error.hpp"
#include "base/format.hpp"
#include "base/result.hpp"

#include <gtest/gtest.h>

namespace ravo::base {
namespace {

const Error kSentinel = Error::Sentinel("fence lost");

TEST(Error, WrapKeepsIdentityThroughChain) {
  Error e = Errorf("fence take-over: %w", kSentinel);
  Error outer = e.Wrap("engine");
  EXPECT_EQ(outer.message(), "engine: fence take-over: fence lost");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_FALSE(Error("fence lost").Is(kSentinel));  // same text, other identity
  // A second sentinel with the same text has its own node, so it must not match.
  EXPECT_FALSE(outer.Is(Error::Sentinel("fence lost")));
}

TEST(Error, Verbs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {Sprintf("%s/%s", "a", std::string("b")), "a/b"},
      {Sprintf("%d d", 30), "30 d"},
      {Sprintf("%q", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      {Sprintf("%x", 255), "ff"},
      {Sprintf("%x", std::string_view("\x01\xab")), "01ab"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%v %v", true, -7), "true -7"},
      {Sprintf("%s"), "%!s(MISSING)"},
      {Quote("\xff"), "\"\\xff\""},
      {Quote("é"), "\"é\""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

Result<int> half(int n) {
  if (n % 2) return Errorf("odd number %d", n);
  return n / 2;
}

Result<int> quarter(int n) {
  RAVO_TRY_ASSIGN(int h, half(n));
  // Fails for n = 6: the first half gives 3, which is odd, so the error names 3 and not 6.
  RAVO_TRY_ASSIGN(int q, half(h));
  return q;
}

TEST(Result, TryPropagates) {
  EXPECT_EQ(quarter(8).value(), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r);
  // The message comes from the inner call unchanged; propagation adds no context.
  EXPECT_EQ(r.error().message(), "odd number 3");
  EXPECT_THROW((void)r.value(), BadResultAccess);
}

}  // namespace
}  // namespace ravo::base
