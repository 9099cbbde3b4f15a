/*
 * Checks the pure install steps without an engine: settings from form values, the configuration of
 * the hand-over, and request decoding. The first two run tables of literal cases, while the
 * decoding test parses JSON text first and hands the parsed value to the decoders. Comparing whole
 * Engine values means that a change in how one field is filled shows up in the same expectation.
 */
#include "setup/install.hpp"

#include "base/json.hpp"

#include <gtest/gtest.h>

namespace ravo::setup {
namespace {

// The padded row shows which fields are trimmed: " db.example " and " 7000 " become
// "db.example:7000", while the password " p w " keeps its outer spaces.
TEST(SetupInstall, EngineSettingsFromTheForm) {
  struct Case {
    dbReq in;
    const char* err;  // empty when it succeeds
    config::Engine want;
  } cases[] = {
      {{"", "", "", "ravo", "", false}, "", {"127.0.0.1:5432", "ravo", "", "main", false}},
      {{"::1", "6000", "", "ravo", "", false}, "", {"[::1]:6000", "ravo", "", "main", false}},
      {{" db.example ", " 7000 ", " anchor ", " ravo ", " p w ", true},
       "",
       {"db.example:7000", "ravo", " p w ", "anchor", true}},
      {{"h", "1", "n", "", "pw", false}, "an engine admin username is required", {}},
      {{"h", "1", "n", "  \t", "pw", false}, "an engine admin username is required", {}},
  };
  for (const auto& c : cases) {
    auto got = engine(c.in);
    if (*c.err) {
      // Fatal, because error() is read next and there is an error only when the call failed.
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want) << c.in.host;
    }
  }
}

TEST(SetupInstall, ConsoleConfigurationOfTheHandOver) {
  const config::Engine e{"127.0.0.1:5432", "ravo", "pw", "main", false};
  struct Case {
    const char* listen;
    const char* publicURL;
    const char* wizard;
    const char* wantListen;
    const char* wantURL;
    bool insecure;
  } cases[] = {
      {"", "", "0.0.0.0:9080", "0.0.0.0:9080", "http://127.0.0.1:9080", true},
      {" 127.0.0.1:7000 ", "", "0.0.0.0:9080", "127.0.0.1:7000", "http://127.0.0.1:7000", true},
      {"[::]:9080", "", "x", "[::]:9080", "http://127.0.0.1:9080", true},
      {"[::1]:9080", "", "x", "[::1]:9080", "http://[::1]:9080", true},
      {"", "https://murl.example/", "0.0.0.0:9080", "0.0.0.0:9080", "https://murl.example", false},
      {"", "https://murl.example//", "0.0.0.0:9080", "0.0.0.0:9080", "https://murl.example/", false},
      {"", "HTTPS://murl.example", "0.0.0.0:9080", "0.0.0.0:9080", "HTTPS://murl.example", true},
  };
  for (const auto& c : cases) {
    auto cfg = consoleConfig(c.listen, c.publicURL, "", c.wizard, e);
    EXPECT_EQ(cfg.Listen, c.wantListen) << c.listen;
    EXPECT_EQ(cfg.PublicURL, c.wantURL) << c.publicURL;
    EXPECT_EQ(cfg.InsecureCookies, c.insecure) << c.publicURL;
    EXPECT_EQ(cfg.Engine, e);
    EXPECT_EQ(cfg.LogLevel, "info");
    EXPECT_EQ(cfg.AMQPListen, "");
    EXPECT_EQ(cfg.AMQPQueueRetentionDays, 0);
  }
  // The table passes an empty AMQP address throughout, so trimming of a real one is checked here.
  EXPECT_EQ(consoleConfig("", "", " 127.0.0.1:5672 ", "127.0.0.1:9080", e).AMQPListen, "127.0.0.1:5672");
}

TEST(SetupInstall, RequestDecoding) {
  // Keys come in mixed case on purpose, and "x" and "extra" are unknown keys that must not cause a
  // failure, even with an array as value.
  auto v = base::ParseJSON(R"({"DB":{"Host":"h","PORT":"1","name":"n","user":"u","pass":" p ","ssl":true,"x":1},
      "listen":"l","Public_URL":"u/","system_domain":"d","admin_user":"a","admin_password":"pw","extra":[1]})");
  ASSERT_TRUE(v);
  auto f = decodeFinish(*v);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->db.host, "h");
  EXPECT_EQ(f->db.port, "1");
  EXPECT_EQ(f->db.pass, " p ");
  EXPECT_TRUE(f->db.ssl);
  EXPECT_EQ(f->public_url, "u/");
  EXPECT_EQ(f->admin_password, "pw");
  EXPECT_EQ(f->amqp_listen, "");

  // One wrong type per row: the request itself, a text, a flag, the db object and a top-level
  // text. The two inside db show that a nested failure reaches the caller.
  const char* bad[] = {
      R"([1,2])",
      R"({"db":{"port":5432}})",
      R"({"db":{"ssl":"yes"}})",
      R"({"db":"x"})",
      R"({"admin_user":7})",
  };
  for (const char* b : bad) {
    auto p = base::ParseJSON(b);
    // The text must parse, so that the refusal below comes from the decoder and not from the JSON
    // parser.
    ASSERT_TRUE(p) << b;
    EXPECT_FALSE(decodeFinish(*p)) << b;
  }
  auto nulls = base::ParseJSON(R"({"db":null,"listen":null})");
  ASSERT_TRUE(nulls);
  // Decoding demands no key, so a request without a user passes here; a blank user is refused
  // later, by engine.
  EXPECT_TRUE(decodeReconnect(*nulls));
}

TEST(SetupInstall, AlreadyInstalledMessageNamesTheAdmin) {
  EXPECT_EQ(alreadyInstalledMessage("root"),
            "this database is already an RAVO Murl installation (admin: root) — reconnect to it instead of "
            "installing over it");
}

}  // namespace
}  // namespace ravo::setup
