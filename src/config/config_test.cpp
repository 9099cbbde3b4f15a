/*
 * Tests Load, Save and Validate, mostly through real files, so that saved bytes, permission bits
 * and system error texts can be checked. The fixture gives each file test its own temporary
 * directory. A test puts JSON there with write, or lets Save produce it, then compares the loaded
 * record as a whole or reads the raw bytes back. Table tests loop over their cases. The Validate
 * test needs no file and no fixture.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace ravo::config {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's inside tmpl itself, so it needs a writable buffer, and dir_ can be
    // set only afterwards. A fatal failure here keeps the test body from running with an empty
    // dir_.
    std::string tmpl = (fs::temp_directory_path() / "ravo-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& content, const std::string& name = "ravo-murl.json") {
    std::string p = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a Load that follows sees the whole content. Opening truncates as well, so a loop
    // can reuse the default name for each case.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

// Builds an expected record: the defaults plus the one substitution that loading even "{}" makes,
// db becoming "main". The callback then applies only what the case's JSON should change.
Config loaded(std::function<void(Config&)> change) {
  Config c;
  c.Engine.DB = "main";
  change(c);
  return c;
}

// Whole records are compared, so a key that lands in the wrong field fails the case even if the
// right field is correct too.
TEST_F(ConfigFile, LoadCases) {
  struct Case {
    const char* name;
    std::string json;
    Config want;
  } cases[] = {
      {"empty object keeps defaults, db becomes main", "{}", loaded([](Config&) {})},
      {"only engine.addr", R"({"engine":{"addr":"db:5432"}})", loaded([](Config& c) { c.Engine.Addr = "db:5432"; })},
      {"keys match in any case", R"({"LISTEN":"0.0.0.0:1","Engine":{"Addr":"a","TLS":true},"Public_URL":"http://x"})",
       loaded([](Config& c) {
         c.Listen = "0.0.0.0:1";
         c.Engine.Addr = "a";
         c.Engine.TLS = true;
         c.PublicURL = "http://x";
       })},
      {"later of two same-named keys wins", R"({"listen":"a:1","Listen":"b:2"})",
       loaded([](Config& c) { c.Listen = "b:2"; })},
      {"later of two identical keys wins", R"({"listen":"a:1","listen":"b:2"})",
       loaded([](Config& c) { c.Listen = "b:2"; })},
      {"null keeps the default", R"({"listen":null,"engine":null,"amqp_queue_retention_days":null})",
       loaded([](Config&) {})},
      {"present empty text replaces the default", R"({"listen":"","log_level":"","engine":{"db":""}})",
       loaded([](Config& c) {
         c.Listen = "";
         c.LogLevel = "";
       })},
      {"unknown keys ignored", R"({"nope":[1,{"x":2}],"engine":{"other":true}})", loaded([](Config&) {})},
      {"one trailing slash removed", R"({"public_url":"https://x.example/"})",
       loaded([](Config& c) { c.PublicURL = "https://x.example"; })},
      {"only one slash removed", R"({"public_url":"https://x.example//"})",
       loaded([](Config& c) { c.PublicURL = "https://x.example/"; })},
      {"a lone slash becomes empty", R"({"public_url":"/"})", loaded([](Config& c) { c.PublicURL = ""; })},
      {"negative retention becomes 7", R"({"amqp_queue_retention_days":-3})", loaded([](Config&) {})},
      {"zero retention becomes 7", R"({"amqp_queue_retention_days":0})", loaded([](Config&) {})},
      {"positive retention kept", R"({"amqp_queue_retention_days":30})",
       loaded([](Config& c) { c.AMQPQueueRetentionDays = 30; })},
      {"every field", R"({"listen":"l:1","public_url":"p","engine":{"addr":"a","user":"u","pass":"p<>&","db":"d","tls":true},
         "log_level":"debug","insecure_cookies":true,"amqp_listen":":5672","amqp_queue_retention_days":2})",
       [] {
         // Starts from a bare Config instead of loaded(), because this case sets db itself. Each
         // value differs from its default, so a key that is not read shows up.
         Config c;
         c.Listen = "l:1";
         c.PublicURL = "p";
         c.Engine = {"a", "u", "p<>&", "d", true};
         c.LogLevel = "debug";
         c.InsecureCookies = true;
         c.AMQPListen = ":5672";
         c.AMQPQueueRetentionDays = 2;
         return c;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Load(write(c.json));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want);
  }
}

TEST_F(ConfigFile, MissingFileGivesUntouchedDefaults) {
  auto r = Load((dir_ / "absent.json").string());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, Config{});
  EXPECT_EQ(r->Engine.DB, "");  // no post-processing without a file
}

// Covers broken syntax, wrong types and numbers that do not fit: 7.5 is not whole, and
// 18446744073709551615 is 2^64 - 1, above the int64 maximum of 9223372036854775807. Nested keys
// appear by dotted path, as in engine.tls. The last case has a second value after a complete
// object, which must be an error.
TEST_F(ConfigFile, DecodeErrorsNameThePath) {
  struct Case {
    const char* json;
    const char* detail;
  } cases[] = {
      {"{", ""},
      {"[]", "cannot decode array into the configuration (want an object)"},
      {"\"x\"", "cannot decode string into the configuration"},
      {R"({"engine":{"tls":"yes"}})", "cannot decode string into engine.tls (want a boolean)"},
      {R"({"engine":"db:1"})", "cannot decode string into engine (want an object)"},
      {R"({"listen":9080})", "cannot decode number into listen (want a string)"},
      {R"({"amqp_queue_retention_days":"7"})", "amqp_queue_retention_days"},
      {R"({"amqp_queue_retention_days":7.5})", "cannot decode number 7.5 into amqp_queue_retention_days"},
      {R"({"amqp_queue_retention_days":18446744073709551615})", "out of range"},
      {R"({} {})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string p = write(c.json);
    auto r = Load(p);
    ASSERT_FALSE(r);
    const std::string& msg = r.error().message();
    // With start position 0, rfind can match only at the front, so this is a prefix check.
    EXPECT_EQ(msg.rfind("config " + p + ": ", 0), 0u) << msg;
    // An empty detail is found in any text, so those cases check the prefix alone.
    EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;
  }
}

TEST_F(ConfigFile, UnreadableFileErrorIsTheSystemError) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  std::string p = write("{}");
  // The content is valid JSON, so mode 0 is the only reason left for Load to fail.
  ASSERT_EQ(::chmod(p.c_str(), 0), 0);
  auto r = Load(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + p + ": Permission denied");
}

// A directory can be opened for reading and fails only when read, so the message starts with
// "read" where the permission test expects "open".
TEST_F(ConfigFile, DirectoryIsAReadError) {
  auto r = Load(dir_.string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read " + dir_.string() + ": Is a directory");
}

TEST_F(ConfigFile, SaveWritesEveryKeyInOrderWithEscaping) {
  Config c;
  c.Engine = {"127.0.0.1:5432", "ravo", "p<w>&d", "", false};
  // Save must write this 0 and the empty db as they stand; only Load replaces them.
  c.AMQPQueueRetentionDays = 0;
  std::string p = (dir_ / "out.json").string();
  ASSERT_TRUE(Save(p, c));
  EXPECT_EQ(read(p), R"({
  "listen": "127.0.0.1:9080",
  "public_url": "http://127.0.0.1:9080",
  "engine": {
    "addr": "127.0.0.1:5432",
    "user": "ravo",
    "pass": "p\u003cw\u003e\u0026d",
    "db": "",
    "tls": false
  },
  "log_level": "info",
  "insecure_cookies": false,
  "amqp_listen": "",
  "amqp_queue_retention_days": 0
}
)");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Loading gives the record back, with the two load-time substitutions.
  auto back = Load(p);
  ASSERT_TRUE(back);
  Config want = c;
  want.Engine.DB = "main";
  want.AMQPQueueRetentionDays = 7;
  EXPECT_EQ(*back, want);
  EXPECT_EQ(back->Engine.Pass, "p<w>&d");
}

// No value here triggers a load-time substitution: the URL has no trailing slash, db is named and
// retention is positive. The record must therefore come back equal, including the quotes, the
// non-ASCII letter and the control characters.
TEST_F(ConfigFile, SaveRoundTripsAFullRecord) {
  Config c;
  c.Listen = "[::1]:9";
  c.PublicURL = "https://q.example/x";
  c.Engine = {"h:1", "u \"q\"", "é\n\t", "anchor", true};
  c.LogLevel = "warn+1";
  c.InsecureCookies = true;
  c.AMQPListen = "0.0.0.0:5672";
  c.AMQPQueueRetentionDays = 365;
  std::string p = (dir_ / "full.json").string();
  ASSERT_TRUE(Save(p, c));
  auto back = Load(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST_F(ConfigFile, SaveTruncatesAndKeepsPermissionsOfAnExistingFile) {
  // 5002 bytes, far longer than the saved defaults. Without truncation the old tail would remain:
  // the last byte would be "}" instead of a line feed, and the second object would make Load fail.
  std::string p = write(std::string(5000, ' ') + "{}");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  ASSERT_TRUE(Save(p, Config{}));
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read(p).back(), '\n');
  EXPECT_TRUE(Load(p));
}

TEST_F(ConfigFile, SaveIntoMissingDirectoryFails) {
  auto r = Save((dir_ / "no" / "such.json").string(), Config{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos);
}

// The first case leaves both fields empty and expects the engine message, which pins the order of
// the checks. The last shows that the listen text is not parsed: it only has to be non-empty.
TEST(Validate, ChecksInOrder) {
  struct Case {
    std::string addr, listen;
    const char* err;  // nullptr: valid
  } cases[] = {
      {"", "", "engine.addr is required: everything durable lives in ravo-db"},
      {"", "127.0.0.1:9080", "engine.addr is required: everything durable lives in ravo-db"},
      {"x", "", "listen is required"},
      {"x", "not an address", nullptr},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Engine.Addr = c.addr;
    cfg.Listen = c.listen;
    auto r = Validate(cfg);
    if (c.err == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace ravo::config
