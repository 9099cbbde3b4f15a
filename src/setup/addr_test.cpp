/*
 * Checks the address helpers with tables of literal inputs and expected results, one table per
 * function. Each loop puts the input in a SCOPED_TRACE, so a failed expectation names its row. The
 * tests share no state, and a new case needs only a new row.
 */
#include "setup/addr.hpp"

#include <gtest/gtest.h>

namespace ravo::setup {
namespace {

// The port is plain text here: "[::]:0" keeps "0", and "host:" is accepted with an empty port.
TEST(Addr, SplitHostPort) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  } cases[] = {
      {"127.0.0.1:9080", true, "127.0.0.1", "9080"},
      {":9080", true, "", "9080"},
      {"[::1]:9080", true, "::1", "9080"},
      {"[::]:0", true, "::", "0"},
      {"host:", true, "host", ""},
      {"localhost", false, "", ""},
      {"::1:9080", false, "", ""},      // IPv6 without brackets
      {"[::1]", false, "", ""},         // no port
      {"[::1]x:1", false, "", ""},
      {"[::1]:1:2", false, "", ""},
      {"a[b:1", false, "", ""},
      {"a]b:1", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto hp = splitHostPort(c.in);
    // A fatal check, so a wrong outcome ends the test at that row. Rows marked false leave host
    // and port unread.
    ASSERT_EQ(hp.has_value(), c.ok);
    if (hp) {
      EXPECT_EQ(hp->host, c.host);
      EXPECT_EQ(hp->port, c.port);
    }
  }
}

// The wildcard rows are false because such a listener takes connections on every interface, not
// just loopback.
TEST(Addr, IsLoopback) {
  struct Case {
    const char* listen;
    bool want;
  } cases[] = {
      {"localhost:9080", true},
      {"myhost:9080", false},
      {"[::1]:9080", true},
      {":9080", false},
      {"127.1.2.3:1", true},
      {"127.0.0.1:9080", true},
      {"0.0.0.0:9080", false},
      {"[::]:9080", false},
      {"[::ffff:127.0.0.1]:9080", true},  // IPv4-mapped loopback
      {"[::ffff:10.0.0.1]:9080", false},
      {"10.0.0.1:9080", false},
      {"LOCALHOST:9080", false},           // only the exact lower-case name
      {"localhost", true},                 // no port: the whole text is the host
      {"127.0.0.1", true},
      {"127.000.0.1:1", false},            // not an address in strict form
      {"[fe80::1%lo]:1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(isLoopback(c.listen), c.want);
  }
}

// Only wildcard hosts change; "[::1]:9080" loses its brackets in the split and gets them back in
// the join.
TEST(Addr, BrowserHost) {
  struct Case {
    const char* listen;
    const char* want;
  } cases[] = {
      {"[::]:9080", "127.0.0.1:9080"},
      {"0.0.0.0:9080", "127.0.0.1:9080"},
      {"[::1]:9080", "[::1]:9080"},
      {":9080", "127.0.0.1:9080"},
      {"example.org:80", "example.org:80"},
      {"[fe80::1]:8", "[fe80::1]:8"},
      {"no-port", "no-port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    EXPECT_EQ(browserHost(c.listen), c.want);
  }
}

}  // namespace
}  // namespace ravo::setup
