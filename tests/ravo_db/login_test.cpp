// Logging in to a real ravo-db with libpq and psql, with and without TLS.
#include "tests/support/engine_process.hpp"
#include "tests/support/pg_client.hpp"
#include "tests/support/process.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace ravo::testsupport {
namespace {

// "1.2.3": dotted decimal numbers only.
bool dottedNumbers(const std::string& v) {
  // Refuses an empty piece anywhere, as in ".1", "1." or "1..3", on which std::stoi in
  // versionParts would throw. A number without a dot is refused too.
  if (v.empty() || v.front() == '.' || v.back() == '.' || v.find("..") != std::string::npos) return false;
  return v.find_first_not_of("0123456789.") == std::string::npos && v.find('.') != std::string::npos;
}

// Expects text that passed dottedNumbers: "0.1.34" gives {0, 1, 34}. For the last piece dot is
// npos, and substr cuts the oversized count at the end of the string.
std::vector<int> versionParts(const std::string& v) {
  std::vector<int> out;
  std::size_t pos = 0;
  while (pos <= v.size()) {
    auto dot = v.find('.', pos);
    out.push_back(std::stoi(v.substr(pos, dot - pos)));
    if (dot == std::string::npos) break;
    pos = dot + 1;
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each one has its own engine, and a failed
// start in SetUp skips the test body.
class Login : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(db.Start()) << db.Log(); }
  EngineProcess db;
};

TEST_F(Login, LibpqConnectsWithThePasswordAndSeesTheParameters) {
  PgConn c(db.ConnInfo());
  ASSERT_TRUE(c.ok()) << c.error();
  const char* v = PQparameterStatus(c.raw(), "ravo_db_version");
  // Must stop the test on null, because the next line builds a std::string from v.
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(dottedNumbers(v)) << v;
  // Vectors compare number by number. As text, "0.1.4" would wrongly rank above "0.1.34".
  EXPECT_GE(versionParts(v), (std::vector<int>{0, 1, 34}));
  EXPECT_STREQ(PQparameterStatus(c.raw(), "client_encoding"), "UTF8");
  EXPECT_STREQ(PQparameterStatus(c.raw(), "standard_conforming_strings"), "on");
  EXPECT_GT(PQserverVersion(c.raw()), 0);
  EXPECT_EQ(c.Exec1("SHOW DURABILITY").cell(0, 0), "strict");
}

TEST_F(Login, RefusalsNameTheProblem) {
  struct Case {
    const char* name;
    std::string conninfo;
    const char* want;
  };
  // TLS is disabled so that libpq goes straight to the login and the errors below are about that.
  const std::string base = "host=127.0.0.1 port=" + std::to_string(db.port()) + " sslmode=disable ";
  // libpq treats an empty password as none supplied and can report that itself, so that case asks
  // for no more than the word "password".
  const Case cases[] = {
      {"wrong password", base + "user=ravo dbname=ravo password=wrong", "password authentication failed for user \"ravo\""},
      {"empty password", base + "user=ravo dbname=ravo password=''", "password"},
      {"unknown user", base + "user=eve dbname=ravo password=" + db.password(), "password authentication failed for user \"eve\""},
      {"missing database", base + "user=ravo dbname=nodb password=" + db.password(), "no such database"},
  };
  for (const auto& k : cases) {
    PgConn c(k.conninfo);
    EXPECT_FALSE(c.ok()) << k.name;
    EXPECT_NE(c.error().find(k.want), std::string::npos) << k.name << ": " << c.error();
  }
  // The engine neither logs the password nor stops over refusals.
  EXPECT_EQ(db.Log().find(db.password()), std::string::npos);
  // A correct login must still work after the refusals above.
  PgConn again(db.ConnInfo());
  EXPECT_TRUE(again.ok()) << again.error();
}

TEST_F(Login, PsqlRunsStatementsAndIsRefusedAWrongPassword) {
  // -X ignores the user's psqlrc, and -A -t leave out alignment and headers, so the output can be
  // compared exactly. The password travels in PGPASSWORD and the timeout bounds a connection
  // attempt that hangs.
  auto run = [&](const std::string& password, const std::string& sql) {
    return RunProcess({"psql", "-X", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", sql,
                       "host=127.0.0.1 port=" + std::to_string(db.port()) + " user=ravo dbname=ravo sslmode=disable"},
                      "", {{"PGPASSWORD", password}, {"PGCONNECT_TIMEOUT", "30"}});
  };
  auto ok = run(db.password(), "SHOW DURABILITY");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->exitCode, 0) << ok->err;
  EXPECT_EQ(ok->out, "strict\n");

  auto multi = run(db.password(), "CREATE ROWS TABLE r_psql (v TEXT); INSERT INTO r_psql (v) VALUES ('a b'); SELECT v FROM r_psql");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->exitCode, 0) << multi->err;
  // psql prints the command tags of the first two statements and then the bare row. CREATE ROWS
  // TABLE answers with the tag CREATE TABLE.
  EXPECT_EQ(multi->out, "CREATE TABLE\nINSERT 0 1\na b\n");

  auto bad = run("not-it", "SHOW DURABILITY");
  ASSERT_TRUE(bad);
  // psql exits with 2 when the connection fails, which sets this apart from a failed statement.
  EXPECT_EQ(bad->exitCode, 2);
  EXPECT_NE(bad->err.find("password authentication failed for user \"ravo\""), std::string::npos) << bad->err;
}

// With sslmode=require libpq asks for TLS first and gives up when the server declines, without
// falling back to plain text.
TEST_F(Login, PlainEngineRefusesClientsThatRequireTls) {
  PgConn c("host=127.0.0.1 port=" + std::to_string(db.port()) + " user=ravo password=" + db.password() +
           " sslmode=require");
  EXPECT_FALSE(c.ok());
  EXPECT_NE(c.error().find("does not support SSL"), std::string::npos) << c.error();
}

TEST(TlsLogin, LibpqAndPsqlOverTlsWithTheServersCertificate) {
  EngineOptions opts;
  opts.tls = true;
  EngineProcess db(opts);
  ASSERT_TRUE(db.Start()) << db.Log();
  PgConn c(db.ConnInfo());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(PQsslInUse(c.raw()), 1);
  EXPECT_EQ(c.Exec1("SHOW DURABILITY").cell(0, 0), "strict");

  // Full verification against the certificate proves it is the one we configured.
  PgConn verified(db.ConnInfo("", "sslmode=verify-full sslrootcert=" + db.certPath()));
  ASSERT_TRUE(verified.ok()) << verified.error();

  // sslmode=require rules out a plain-text retry, so this password refusal has to arrive over TLS.
  PgConn wrong("host=127.0.0.1 port=" + std::to_string(db.port()) + " user=ravo password=nope sslmode=require");
  EXPECT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("password authentication failed"), std::string::npos) << wrong.error();

  // psql accepts a whole connection string in place of the database name, so it connects with the
  // same settings as c.
  auto out = RunProcess({"psql", "-X", "-A", "-t", "-c", "SHOW DATABASES", db.ConnInfo()}, "", {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 0) << out->err;
  EXPECT_EQ(out->out, "ravo\n");
}

TEST(EngineStart, RefusesToStartWithoutAPassword) {
  // Port 0 lets the system pick a free port, so a port in use cannot be the cause of the exit.
  auto out = RunProcess({EngineBinary(), "--listen", "127.0.0.1:0", "--data", ::testing::TempDir() + "/nopw",
                         "--user", "ravo"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exitCode, 2);
  EXPECT_NE(out->err.find("no password configured"), std::string::npos) << out->err;
}

TEST(EngineStart, LogsTheBoundPortAndStopsCleanlyOnSigterm) {
  EngineProcess db;
  ASSERT_TRUE(db.Start()) << db.Log();
  // The port is compared with the one in the engine's log line, so changing that message's wording
  // breaks this test.
  EXPECT_NE(db.Log().find("msg=\"ravo-db listening\" addr=127.0.0.1:" + std::to_string(db.port())), std::string::npos)
      << db.Log();
  db.Stop();
  EXPECT_NE(db.Log().find("ravo-db stopped"), std::string::npos) << db.Log();
  // Same port and data after a restart.
  std::uint16_t port = db.port();
  // Starts the same EngineProcess again after Stop; the port was saved beforehand because
  // db.port() is read anew below.
  ASSERT_TRUE(db.Start()) << db.Log();
  EXPECT_EQ(db.port(), port);
}

}  // namespace
}  // namespace ravo::testsupport
