/*
 * Checks FlagSet in memory, without starting a process. One table drives Parse through values,
 * stopping points, help requests and errors, using a fixed pair of flags; a second test compares
 * the complete usage text. What is compared after Parse depends on the outcome, so a table row
 * fills in only the fields its outcome uses.
 */
#include "app/flags.hpp"

#include <gtest/gtest.h>

namespace ravo::app {
namespace {

using Outcome = FlagSet::Outcome;
using Args = std::vector<std::string>;

TEST(Flags, ParseCases) {
  struct Case {
    const char* name;
    Args args;
    Outcome want;
    std::string config, listen;  // on Ok
    Args rest;                   // on Ok
    std::string error;           // on Error
  } cases[] = {
      {"no arguments keeps defaults", {}, Outcome::Ok, "ravo-murl.json", "0.0.0.0:9080", {}, ""},
      {"separate values", {"-config", "/etc/r.json", "-listen", "127.0.0.1:9999"}, Outcome::Ok, "/etc/r.json",
       "127.0.0.1:9999", {}, ""},
      {"equals and double dash", {"--config=a.json", "-listen=:1"}, Outcome::Ok, "a.json", ":1", {}, ""},
      {"empty value with equals", {"-config="}, Outcome::Ok, "", "0.0.0.0:9080", {}, ""},
      {"value that looks like a flag", {"-config", "-listen"}, Outcome::Ok, "-listen", "0.0.0.0:9080", {}, ""},
      {"stops at the first word", {"-config", "c.json", "create-token", "-config", "x"}, Outcome::Ok, "c.json",
       "0.0.0.0:9080", {"create-token", "-config", "x"}, ""},
      {"lone dash is positional", {"-", "-config", "x"}, Outcome::Ok, "ravo-murl.json", "0.0.0.0:9080",
       {"-", "-config", "x"}, ""},
      {"double dash ends flags", {"--", "-config", "x"}, Outcome::Ok, "ravo-murl.json", "0.0.0.0:9080",
       {"-config", "x"}, ""},
      {"later flag wins", {"-config", "a", "-config", "b"}, Outcome::Ok, "b", "0.0.0.0:9080", {}, ""},
      {"-h", {"-h"}, Outcome::Help, "", "", {}, ""},
      {"--help after a flag", {"-config", "x", "--help"}, Outcome::Help, "", "", {}, ""},
      {"-help=x still asks for help", {"-help=x"}, Outcome::Help, "", "", {}, ""},
      {"unknown flag", {"-nope"}, Outcome::Error, "", "", {}, "flag provided but not defined: -nope"},
      {"unknown flag with value", {"--nope=1"}, Outcome::Error, "", "", {}, "flag provided but not defined: -nope"},
      {"missing value", {"-config"}, Outcome::Error, "", "", {}, "flag needs an argument: -config"},
      {"three dashes", {"---config", "x"}, Outcome::Error, "", "", {}, "bad flag syntax: ---config"},
      {"no name", {"-=x"}, Outcome::Error, "", "", {}, "bad flag syntax: -=x"},
      {"case matters", {"-Config", "x"}, Outcome::Error, "", "", {}, "flag provided but not defined: -Config"},
  };
  // Each row builds its own strings and FlagSet, so a value set by one row cannot satisfy the
  // next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the FlagSet, which keeps pointers to them.
    std::string config, listen;
    FlagSet fs("ravo-murl");
    fs.String("config", "ravo-murl.json", "config file path", &config);
    fs.String("listen", "0.0.0.0:9080", "install-wizard listen (used only when no config exists)", &listen);
    // In the "stops at the first word" row, "-config" and "c.json" are consumed, parsing stops at
    // index 2, and the last three arguments come back untouched, so config stays "c.json" and not
    // "x".
    Outcome got = fs.Parse(c.args);
    // A wrong outcome ends the whole test, as the fields below would mean nothing; later rows then
    // do not run. The trace names the row.
    ASSERT_EQ(got, c.want);
    if (got == Outcome::Ok) {
      EXPECT_EQ(config, c.config);
      EXPECT_EQ(listen, c.listen);
      EXPECT_EQ(fs.Args(), c.rest);
    }
    if (got == Outcome::Error) {
      EXPECT_EQ(fs.Error(), c.error);
    }
  }
}

TEST(Flags, UsageListsEveryFlagSortedWithDefaults) {
  std::string a, b;
  FlagSet fs("ravo-murl");
  // Defined in reverse alphabetical order on purpose of the check below: config can come first in
  // the output only if Usage sorts.
  fs.String("listen", "0.0.0.0:9080", "install-wizard listen (used only when no config exists)", &a);
  fs.String("config", "ravo-murl.json", "config file path", &b);
  // The whole string is compared, so the four spaces and tab before each help text, the quotes
  // around defaults and the final newline are all part of the expected format.
  EXPECT_EQ(fs.Usage(),
            "Usage of ravo-murl:\n"
            "  -config string\n"
            "    \tconfig file path (default \"ravo-murl.json\")\n"
            "  -listen string\n"
            "    \tinstall-wizard listen (used only when no config exists) (default \"0.0.0.0:9080\")\n");
}

}  // namespace
}  // namespace ravo::app
