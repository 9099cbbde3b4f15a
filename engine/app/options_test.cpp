/*
 * Exercises the command-line parser, the address splitter and the password loader directly,
 * without starting a server. The parser and splitter tests work on plain strings, so the file
 * names they mention need not exist. The password tests do touch the outside world: they write a
 * temporary file and change environment variables of this process, under names kept for these
 * tests.
 */
#include "engine/app/options.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace ravo::engine::app {
namespace {

TEST(ParseOptions, Flags) {
  // Mixes both spellings, "--user=ravo" and a value in the next argument, and uses port 0, which
  // must be accepted.
  auto o = ParseOptions({"--listen", "127.0.0.1:0", "--data", "/tmp/d", "--user=ravo", "--password-file", "/p",
                         "--tls-cert", "c", "--tls-key", "k", "--workers", "8", "--stop-grace", "60"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->listen, "127.0.0.1:0");
  EXPECT_EQ(o->dataDir, "/tmp/d");
  EXPECT_EQ(o->user, "ravo");
  EXPECT_EQ(o->passwordFile, "/p");
  EXPECT_EQ(o->workers, 8u);
  EXPECT_EQ(o->stopGrace, 60u);
}

TEST(ParseOptions, Refusals) {
  // Each list breaks one rule and is otherwise acceptable up to that point, so a refusal can be
  // put down to that rule. Keep this when adding cases.
  const std::vector<std::vector<std::string>> cases = {
      {"--user", "ravo"},                                          // no data
      {"--data", "d"},                                             // no user
      {"--data", "d", "--user", "u", "--tls-cert", "c"},           // key missing
      {"--data", "d", "--user", "u", "--listen", "nohost"},
      {"--data", "d", "--user", "u", "--listen", "h:99999"},
      {"--data", "d", "--user", "u", "--listen", "::1:5432"},
      {"--data", "d", "--user", "u", "--workers", "0"},
      {"--data", "d", "--user", "u", "--bogus"},
      {"--data"},
      {"--user", "u", "--backend", "postgres"},                   // no --pg
      {"--user", "u", "--backend", "mysql", "--pg", "x"},
      {"--data", "d", "--user", "u", "--pg", "dbname=x"},          // --pg without the backend
      {"--data", "d", "--user", "u", "--backend", "postgres", "--pg", "dbname=x"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ParseOptions(c)) << testing::PrintToString(c);
}

TEST(ParseOptions, PostgresBackend) {
  // The --pg value holds '=' signs of its own and must arrive whole.
  auto o = ParseOptions({"--backend", "postgres", "--pg", "host=127.0.0.1 dbname=murl", "--user", "ravo"});
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_EQ(o->backend, "postgres");
  EXPECT_EQ(o->pg, "host=127.0.0.1 dbname=murl");
  EXPECT_EQ(ParseOptions({"--data", "d", "--user", "u"})->backend, "sqlite");
}

TEST(SplitHostPort, Forms) {
  EXPECT_EQ(*SplitHostPort("127.0.0.1:5432"), (std::pair<std::string, unsigned short>{"127.0.0.1", 5432}));
  // The brackets belong to the notation, not to the host, so they must be gone from the result.
  EXPECT_EQ(*SplitHostPort("[::1]:0"), (std::pair<std::string, unsigned short>{"::1", 0}));
  EXPECT_EQ(*SplitHostPort("localhost:1"), (std::pair<std::string, unsigned short>{"localhost", 1}));
}

TEST(LoadPassword, NoBuiltInPassword) {
  Options o;
  auto none = LoadPassword(o);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message().find("no password configured"), std::string::npos);

  std::string path = testing::TempDir() + "/ravo-db-pw";
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // LoadPassword reads it. Both the carriage return and the newline must be trimmed.
  std::ofstream(path) << "s3cret\r\n";
  o.passwordFile = path;
  EXPECT_EQ(*LoadPassword(o), "s3cret");
  // A lone line break trims down to nothing and counts as an empty password.
  std::ofstream(path, std::ios::trunc) << "\n";
  EXPECT_FALSE(LoadPassword(o));
  std::remove(path.c_str());
  EXPECT_FALSE(LoadPassword(o));  // missing file

  // A fresh Options, because o still names a password file and would fail for having two sources.
  Options e;
  e.passwordEnv = "RAVO_DB_TEST_PW_UNSET_VAR";
  ::unsetenv(e.passwordEnv.c_str());
  EXPECT_FALSE(LoadPassword(e));
  ::setenv(e.passwordEnv.c_str(), "from-env", 1);
  EXPECT_EQ(*LoadPassword(e), "from-env");
  // The two-source check runs before any file is opened, so this path need not exist.
  e.passwordFile = "/x";
  EXPECT_FALSE(LoadPassword(e));  // both sources
}

// Only ASCII passes: anything else a client may normalise (SASLprep) into other bytes than
// the ones the verifier was made from.
TEST(LoadPassword, RefusesPasswordsClientsWouldNormalise) {
  struct Case {
    const char* name;
    std::string password;
    bool ok;
  };
  // The no-break space literal is split in two because 'b' is a hex digit and would otherwise be
  // read as part of the escape before it.
  const Case cases[] = {
      {"printable ASCII", "pa ss~word!", true},
      {"decomposed e acute", "cafe\xcc\x81", false},
      {"composed e acute", "caf\xc3\xa9", false},
      {"no-break space", "a\xc2\xa0" "b", false},
      {"tab (ASCII, left alone by SASLprep's callers)", "a\tb", true},
  };
  Options o;
  o.passwordEnv = "RAVO_DB_TEST_PW_NORMALISE";
  for (const auto& c : cases) {
    ::setenv(o.passwordEnv.c_str(), c.password.c_str(), 1);
    auto pw = LoadPassword(o);
    EXPECT_EQ(bool(pw), c.ok) << c.name;
    if (!pw) {
      // Checks the reason as well, since an unset or empty variable would also make LoadPassword
      // fail.
      EXPECT_NE(pw.error().message().find("outside ASCII"), std::string::npos) << c.name;
    }
  }
  ::unsetenv(o.passwordEnv.c_str());
}

}  // namespace
}  // namespace ravo::engine::app
