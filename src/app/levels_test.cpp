/*
 * Runs one table through levelFromText and parseLevel, so each spelling is tried on both;
 * unreadable text must give nullopt from the first and 0 from the second.
 */
#include "app/levels.hpp"

#include <gtest/gtest.h>

namespace ravo::app {
namespace {

TEST(Levels, ParseLevel) {
  // The offset is added to the base with its sign: "debug+04" gives -4 + 4 = 0.
  struct Case {
    const char* text;
    std::optional<int> want;  // nullopt: unreadable, which parseLevel turns into info (0)
  } cases[] = {
      {"DEBUG", -4}, {"Warn", 4},     {"error", 8},     {"info", 0},       {"INFO", 0},
      {"info+2", 2}, {"warn-1", 3},   {"debug+04", 0},  {"ERROR+100", 108}, {"verbose", std::nullopt},
      {"", std::nullopt},             {"info+", std::nullopt},             {"info+-2", std::nullopt},
      {" info", std::nullopt},        {"info +2", std::nullopt},           {"info2", std::nullopt},
      {"+2", std::nullopt},           {"info+99999999999", std::nullopt},  {"warning", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(levelFromText(c.text), c.want);
    EXPECT_EQ(parseLevel(c.text), c.want.value_or(0));
  }
}

}  // namespace
}  // namespace ravo::app
