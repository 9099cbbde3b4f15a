// The install wizard run as an operator runs it: ravo-murl started without a configuration
// file, driven over HTTP with curl, provisioning a real ravo-db, then restarting itself as
// the console in the same process.
#include "base/json.hpp"
#include "config/config.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/pg_client.hpp"
#include "tests/support/process.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace ravo::setuptest {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testsupport::ChildProcess;
using testsupport::EngineProcess;

// Without RAVO_BUILD_DIR the path starts at ".", so the test then has to run from the top of the
// build tree.
std::string murlBinary() {
  const char* dir = std::getenv("RAVO_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/src/app/ravo-murl";
}

// Returns the permission bits, for comparison with values such as 0600. The struct starts zeroed,
// so a path that cannot be read gives 0 and fails such a comparison.
unsigned modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits: a regular file with st_mode 0100600 gives 0600. Setuid,
  // setgid and sticky stay in and would show up as a mismatch.
  return st.st_mode & 07777;
}

// What came back from one request. A status of 0 means that no HTTP answer was obtained, which the
// concurrency test accepts as an outcome of its own.
struct Reply {
  int status = 0;
  std::string body;
  json::value js() const {
    // A body that does not parse becomes a JSON null, so a test can check is_object() and print
    // the raw body when the check fails.
    auto v = base::ParseJSON(body);
    return v ? *v : json::value();
  }
};

// One request with curl, as an operator would send it.
Reply call(const std::string& method, const std::string& url, const std::string& body = "",
           const std::vector<std::string>& headers = {}) {
  // The -w format puts a newline and the status code after the body, so both arrive on one output
  // stream. The --noproxy pattern keeps proxy settings in the environment from diverting these
  // loopback requests.
  std::vector<std::string> argv{"/usr/bin/curl", "-s", "--noproxy", "*", "-X", method, "-w", "\n%{http_code}"};
  for (const auto& h : headers) argv.insert(argv.end(), {"-H", h});
  // An empty body sends neither data nor a content type. --data-binary passes the text unchanged,
  // but curl reads a value starting with @ as a file name, so a body must not begin with one.
  if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
  argv.push_back(url);
  auto out = testsupport::RunProcess(argv);
  Reply r;
  if (!out) return r;
  // The last newline is the one added by -w, so newlines in the body survive. Output of
  // {"ok":true}, newline, newline, 200 splits into a body that still ends in a newline and status
  // 200, which is why some expected bodies below end in \n.
  auto nl = out->out.rfind('\n');
  if (nl == std::string::npos) return r;
  r.body = out->out.substr(0, nl);
  // When curl gets no response it prints 000 as the code, and atoi turns that into 0, the same
  // value as the early returns above.
  r.status = std::atoi(out->out.c_str() + nl + 1);
  return r;
}

// A ravo-murl process started without a configuration file.
struct Wizard {
  ChildProcess proc;
  std::string configPath, listen, logPath;
  std::uint16_t port = 0;

  // Starts it on a free loopback port of host and waits until it accepts connections.
  void start(const fs::path& dir, const std::string& config, const std::string& host,
             const std::string& logName = "murl.log") {
    // A new port for each start lets two wizards run side by side in one test.
    port = testsupport::FreeLoopbackPort();
    configPath = (dir / config).string();
    listen = host + ":" + std::to_string(port);
    logPath = (dir / logName).string();
    // Nothing here creates configPath, and its absence is what puts the program into wizard mode.
    // The ASSERT macros return from the function they stand in, so start() has to be void.
    ASSERT_TRUE(proc.Start({murlBinary(), "-config", configPath, "-listen", listen}, logPath));
    ASSERT_TRUE(waitFor([&] { return testsupport::AcceptsOnLoopback(port); })) << log();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
  std::string log() const { return testsupport::ReadFile(logPath); }

  // Polls until cond holds or the process has had ample time (a bound, not a speed claim).
  static bool waitFor(const std::function<bool()>& cond) {
    // 300 rounds with 50 ms of sleep give about 15 seconds, plus the time cond itself takes. A
    // condition that holds at once returns without sleeping.
    for (int i = 0; i < 300; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
};

std::string dbJSON(const EngineProcess& db, const std::string& name, const std::string& pass) {
  // The port is sent as a string because the wizard answers a numeric one with "bad request", as
  // the "wrong type" case shows. Marshalling the object also takes care of escaping in the
  // password.
  json::object o{{"host", "127.0.0.1"}, {"port", std::to_string(db.port())}, {"name", name}, {"user", db.user()},
                 {"pass", pass}};
  return base::Marshal(o);
}

// Tests share one database engine but each gets its own temporary directory. They stay independent
// by using different database names, such as "fin", "unwritable" and "racing"; a new test that
// installs something needs a name of its own, or it meets an existing installation.
class WizardTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the cost of starting the engine is paid a
  // single time. A fatal failure here carries the engine's own error message.
  static void SetUpTestSuite() {
    db_ = new EngineProcess();
    auto started = db_->Start();
    ASSERT_TRUE(started) << started.error().message();
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl
    // holds the real directory name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "ravo-wizard-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Setting the variable to any value, even an empty one, keeps the directory with its logs and
    // configuration for inspection.
    if (!std::getenv("RAVO_KEEP_TEST_DIRS")) fs::remove_all(dir_);
  }

  std::string db(const std::string& name) const { return dbJSON(*db_, name, db_->password()); }
  // admin and listen are pasted into the JSON as they stand, so they must not contain quotes or
  // backslashes. An empty listen is still sent, as an empty string.
  std::string finishBody(const std::string& name, const std::string& admin, const std::string& listen) const {
    return R"({"db":)" + db(name) + R"(,"admin_user":")" + admin + R"(","admin_password":"s3cret pass","listen":")" +
           listen + R"("})";
  }
  // Counts the users in the named database. A failed query, for instance because the table does
  // not exist, gives -1 and so cannot be mistaken for an empty table.
  int users(const std::string& name) const {
    testsupport::PgConn c(db_->ConnInfo(name));
    auto r = c.Exec1("SELECT username FROM r_m_users");
    return r.ok() ? static_cast<int>(r.rows.size()) : -1;
  }

  static EngineProcess* db_;
  fs::path dir_;
};
EngineProcess* WizardTest::db_ = nullptr;

TEST_F(WizardTest, LoopbackWizardNeedsNoKeyAndWritesNoKeyFile) {
  Wizard w;
  w.start(dir_, "ravo-murl.json", "127.0.0.1");
  auto log = w.log();
  EXPECT_NE(log.find("  ravo-murl — no config at " + w.configPath + ", running the install wizard\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("  open http://" + w.listen + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("?key="), std::string::npos) << log;
  EXPECT_EQ(log.find("setup key minted"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(dir_ / "setup-token"));

  // Even a request that claims to be relayed passes: there is no key to ask for.
  auto st = call("GET", w.url("/api/setup/status"), "", {"X-Forwarded-For: 203.0.113.7"});
  ASSERT_EQ(st.status, 200) << st.body;
  // The comparison is exact, so it also fixes the order of the fields and the newline at the end
  // of the answer.
  EXPECT_EQ(st.body, R"({"mode":"setup","listen":")" + w.listen + R"(","config_path":")" + w.configPath + "\"}\n");
  // An API path asked with another method belongs to the UI, not to the API.
  auto ui = call("GET", w.url("/api/setup/finish"));
  EXPECT_EQ(ui.status, 200);
  EXPECT_NE(ui.body.find("<title>RAVO Murl installer</title>"), std::string::npos) << ui.body;
}

TEST_F(WizardTest, NetworkWizardIsLockedByTheSetupKey) {
  Wizard w;
  w.start(dir_, "ravo-murl.json", "0.0.0.0");
  auto key = testsupport::ReadFile(dir_ / "setup-token");
  // Twelve characters of key and one newline. The newline is removed below because the key is then
  // used in headers and URLs.
  ASSERT_EQ(key.size(), 13u) << key;
  ASSERT_EQ(key.back(), '\n');
  key.pop_back();
  EXPECT_EQ(modeOf(dir_ / "setup-token"), 0600u);
  auto log = w.log();
  EXPECT_NE(log.find("  open http://127.0.0.1:" + std::to_string(w.port) + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  from the network, add ?key=" + key + " to the URL (loopback needs no key)\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("setup key minted (also beside the config as setup-token)"), std::string::npos) << log;
  // A key written as the end of a quoted log field would be followed by a double quote. The line
  // printed for the operator has a space there and does not match.
  EXPECT_EQ(log.find(key + "\"") , std::string::npos) << "the key must not be in a log record: " << log;

  std::string typed;  // lower case, spaces for dashes, as someone retyping it would
  for (char c : key) typed.push_back(c == '-' ? ' ' : static_cast<char>(std::tolower(c)));
  std::string wrong = key;
  // Changes only the first character and always to a different one, so the wrong key keeps the
  // length and shape of the right one.
  wrong[0] = wrong[0] == '0' ? '1' : '0';

  // curl connects from loopback, which needs no key. This header makes the same connection count
  // as relayed, so the key check can be tested without a second machine.
  const std::string proxied = "X-Forwarded-For: 198.51.100.4";
  // The last row settles precedence: a wrong key in the query is refused although the header
  // carries the right one, so the header is no fallback.
  struct Case {
    const char* what;
    std::string query;
    std::vector<std::string> headers;
    int status;
  } cases[] = {
      {"loopback browser", "", {}, 200},
      {"relayed, no key", "", {proxied}, 403},
      {"relayed, key header", "", {proxied, "X-Setup-Key: " + key}, 200},
      {"relayed, retyped key", "", {proxied, "X-Setup-Key: " + typed}, 200},
      {"relayed, wrong key", "", {proxied, "X-Setup-Key: " + wrong}, 403},
      {"relayed, query key", "?key=" + key, {proxied}, 200},
      {"query decides over header", "?key=" + wrong, {proxied, "X-Setup-Key: " + key}, 403},
  };
  for (const auto& c : cases) {
    auto r = call("GET", w.url("/api/setup/status" + c.query), "", c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 403) {
      EXPECT_EQ(r.body, R"({"error":"setup key required"})") << c.what;
    }
  }
  // The key is checked before the body is read: a refused finish cannot fail on its body.
  auto refused = call("POST", w.url("/api/setup/finish"), "not json", {proxied});
  EXPECT_EQ(refused.status, 403) << refused.body;

  // A restarted wizard keeps the key it printed before.
  w.proc.Signal(SIGKILL);
  // SIGKILL cannot be caught, so the first wizard had no chance to tidy up and setup-token stays
  // on disk. Waiting makes sure it is gone before the next one starts on the same directory.
  w.proc.Wait();
  Wizard again;
  // The separate log file matters: the missing "setup key minted" must be a statement about the
  // second run, not the first.
  again.start(dir_, "ravo-murl.json", "0.0.0.0", "again.log");
  EXPECT_EQ(testsupport::ReadFile(dir_ / "setup-token"), key + "\n");
  EXPECT_EQ(again.log().find("setup key minted"), std::string::npos) << again.log();
  EXPECT_NE(again.log().find("?key=" + key + " "), std::string::npos) << again.log();
}

TEST_F(WizardTest, TestDBReportsWhatItFinds) {
  Wizard w;
  w.start(dir_, "ravo-murl.json", "127.0.0.1");
  auto empty = call("POST", w.url("/api/setup/test-db"), db("probe_fresh"));
  ASSERT_EQ(empty.status, 200) << empty.body;
  // js() returns a temporary, so the object is taken into a variable of its own instead of a
  // reference that would dangle.
  auto v = empty.js().as_object();
  EXPECT_EQ(v.at("ok"), true);
  EXPECT_EQ(v.at("schema_version"), 1);
  EXPECT_EQ(v.at("installed"), false);
  EXPECT_EQ(v.at("empty"), true);
  EXPECT_EQ(v.at("admin_user"), "");
  EXPECT_FALSE(v.at("engine_version").as_string().empty());

  struct Case {
    const char* what;
    std::string body;
    std::string error;  // the whole message, or its start when it ends in "…"
  } cases[] = {
      {"no user", R"({"host":"127.0.0.1","port":")" + std::to_string(db_->port()) + R"("})",
       "an engine admin username is required"},
      {"wrong password", dbJSON(*db_, "main", "not-the-password"), ""},
      {"nobody listening", R"({"port":")" + std::to_string(testsupport::FreeLoopbackPort()) + R"(","user":"ravo"})", ""},
      {"malformed", R"({"port":)", "bad request"},
      {"wrong type", R"({"port":5432,"user":"ravo"})", "bad request"},
  };
  // An empty expected error means the wording is left open and only a non-empty message is
  // required, as for failures whose text comes from the connection attempt.
  for (const auto& c : cases) {
    auto r = call("POST", w.url("/api/setup/test-db"), c.body);
    EXPECT_EQ(r.status, 400) << c.what << ": " << r.body;
    auto js = r.js();
    // if_contains gives a null pointer for a missing key, and otherwise a pointer into js, which
    // therefore has to outlive err.
    auto err = js.is_object() ? js.as_object().if_contains("error") : nullptr;
    ASSERT_TRUE(err && err->is_string()) << c.what << ": " << r.body;
    if (!c.error.empty()) EXPECT_EQ(err->as_string(), c.error) << c.what;
    else EXPECT_FALSE(err->as_string().empty()) << c.what;
  }
}

TEST_F(WizardTest, FinishHandsOverToTheConsoleInTheSameProcess) {
  Wizard w;
  w.start(dir_, "ravo-murl.json", "0.0.0.0");
  ASSERT_TRUE(fs::exists(dir_ / "setup-token"));
  const pid_t pid = w.proc.pid();
  // The console gets a different port from the wizard. A connection accepted there proves that the
  // hand-over happened, which the wizard's own port could not show.
  const std::uint16_t consolePort = testsupport::FreeLoopbackPort();
  const std::string console = "127.0.0.1:" + std::to_string(consolePort);

  // Each body is turned down for one reason. bcrypt takes at most 72 bytes, so 73 characters is
  // the shortest password over the limit.
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {"admin of spaces", R"({"db":)" + db("fin") + R"(,"admin_user":"   ","admin_password":"x"})", 400,
       "an admin username and password are required"},
      {"no password", R"({"db":)" + db("fin") + R"(,"admin_user":"root"})", 400,
       "an admin username and password are required"},
      {"no engine user", R"({"db":{"port":"1"},"admin_user":"root","admin_password":"x"})", 400,
       "an engine admin username is required"},
      {"password beyond bcrypt", R"({"db":)" + db("fin") + R"(,"admin_user":"root","admin_password":")" +
                                     std::string(73, 'p') + R"("})",
       400, "bcrypt: password length exceeds 72 bytes"},
  };
  for (const auto& c : refusals) {
    auto r = call("POST", w.url("/api/setup/finish"), c.body);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, base::ErrorJSON(c.error)) << c.what;
  }
  // A refused finish must leave no configuration behind, because a later start would find it and
  // skip the wizard.
  EXPECT_FALSE(fs::exists(w.configPath));

  // The odd spelling is deliberate input: " root " must come out as root, and the public URL must
  // lose its final slash. system_domain is accepted but has no key in the configuration checked
  // below.
  auto body = R"({"db":)" + db("fin") + R"(,"admin_user":" root ","admin_password":"s3cret","listen":")" + console +
              R"(","public_url":"https://murl.example/","system_domain":" example.org "})";
  auto done = call("POST", w.url("/api/setup/finish"), body);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"ok":true,"console":")" + console + "\"}\n");

  // The configuration: private, with exactly the keys the console reads.
  EXPECT_EQ(modeOf(w.configPath), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "setup-token"));
  auto written = base::ParseJSON(testsupport::ReadFile(w.configPath));
  ASSERT_TRUE(written);
  std::vector<std::string> keys;
  // Boost.JSON keeps members in the order they were parsed, so the comparison fixes the order of
  // the keys as well as their names.
  for (const auto& m : written->as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"listen", "public_url", "engine", "log_level", "insecure_cookies",
                                            "amqp_listen", "amqp_queue_retention_days"}));
  auto cfg = config::Load(w.configPath);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Listen, console);
  EXPECT_EQ(cfg->PublicURL, "https://murl.example");
  // Cookies stay secure because the public URL is https. The second wizard below is given no
  // public URL, ends up with an http one, and gets the opposite value.
  EXPECT_FALSE(cfg->InsecureCookies);
  EXPECT_EQ(cfg->Engine, (config::Engine{db_->Addr(), db_->user(), db_->password(), "fin", false}));
  EXPECT_EQ(written->at("amqp_queue_retention_days"), 0);

  // The same process comes back as the console on the configured address.
  ASSERT_TRUE(Wizard::waitFor([&] { return testsupport::AcceptsOnLoopback(consolePort); })) << w.log();
  EXPECT_EQ(w.proc.pid(), pid);
  EXPECT_FALSE(w.proc.Exited()) << w.log();
  auto gone = call("GET", "http://" + console + "/api/setup/status");
  EXPECT_EQ(gone.status, 410);
  EXPECT_EQ(gone.body, R"({"error":"setup is complete; the installer is disabled"})");
  auto log = w.log();
  EXPECT_NE(log.find("msg=\"anchor vhost installed\" db=fin admin=root"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"ravo-murl listening\" addr=" + console), std::string::npos) << log;
  EXPECT_EQ(users("fin"), 1);

  // A second wizard, for a second server on the same database.
  Wizard second;
  second.start(dir_, "second.json", "127.0.0.1", "second.log");
  auto probe = call("POST", second.url("/api/setup/test-db"), db("fin"));
  ASSERT_EQ(probe.status, 200) << probe.body;
  EXPECT_EQ(probe.js().at("installed"), true);
  EXPECT_EQ(probe.js().at("admin_user"), "root");
  // A different admin name shows that the refusal rests on the state of the database, and the
  // message names the admin already there.
  auto over = call("POST", second.url("/api/setup/finish"), finishBody("fin", "other", ""));
  EXPECT_EQ(over.status, 409);
  EXPECT_EQ(over.body, base::ErrorJSON("this database is already an RAVO Murl installation (admin: root) — "
                                       "reconnect to it instead of installing over it"));
  EXPECT_FALSE(fs::exists(second.configPath));

  auto notInstalled = call("POST", second.url("/api/setup/reconnect"), R"({"db":)" + db("fin_other") + "}");
  EXPECT_EQ(notInstalled.status, 400);
  EXPECT_EQ(notInstalled.body,
            base::ErrorJSON("this database is not a finished RAVO Murl install — use a fresh install"));

  const std::uint16_t secondPort = testsupport::FreeLoopbackPort();
  auto re = call("POST", second.url("/api/setup/reconnect"),
                 R"({"db":)" + db("fin") + R"(,"listen":"127.0.0.1:)" + std::to_string(secondPort) + "\"}");
  ASSERT_EQ(re.status, 200) << re.body;
  ASSERT_TRUE(Wizard::waitFor([&] { return testsupport::AcceptsOnLoopback(secondPort); })) << second.log();
  EXPECT_EQ(call("GET", "http://127.0.0.1:" + std::to_string(secondPort) + "/api/setup/status").status, 410);
  auto cfg2 = config::Load(second.configPath);
  ASSERT_TRUE(cfg2);
  // Reconnect takes the same database settings as the first install, while the listen address and
  // public URL belong to the second server alone.
  EXPECT_EQ(cfg2->Engine, cfg->Engine);
  EXPECT_TRUE(cfg2->InsecureCookies);
  EXPECT_EQ(cfg2->PublicURL, "http://127.0.0.1:" + std::to_string(secondPort));
  // Still one user, so neither the refused finish nor the reconnect added an account.
  EXPECT_EQ(users("fin"), 1);
}

TEST_F(WizardTest, UnwritableConfigurationKeepsTheWizardServing) {
  Wizard w;
  // A missing parent directory makes the write fail even for root, whom file permissions would not
  // stop. On loopback the wizard needs no setup-token there, so it can still start.
  w.start(dir_, "missing/ravo-murl.json", "127.0.0.1");
  auto r = call("POST", w.url("/api/setup/finish"), finishBody("unwritable", "root", ""));
  EXPECT_EQ(r.status, 500) << r.body;
  auto js = r.js();
  ASSERT_TRUE(js.is_object()) << r.body;
  std::string err(js.at("error").as_string());
  const std::string head = "cannot write " + w.configPath + ": ";
  EXPECT_EQ(err.substr(0, head.size()), head) << err;
  // The reason after the prefix depends on the system, so only its presence is checked.
  EXPECT_GT(err.size(), head.size());

  EXPECT_EQ(call("GET", w.url("/api/setup/status")).status, 200);
  // The database got its install before the write failed: finishing again is refused, and
  // reconnect is the way on once the directory exists.
  EXPECT_EQ(call("POST", w.url("/api/setup/finish"), finishBody("unwritable", "root", "")).status, 409);
  fs::create_directory(dir_ / "missing");
  // With a port other than the wizard's, the wait below can succeed only once the console is up.
  const std::uint16_t port = testsupport::FreeLoopbackPort();
  auto re = call("POST", w.url("/api/setup/reconnect"),
                 R"({"db":)" + db("unwritable") + R"(,"listen":"127.0.0.1:)" + std::to_string(port) + "\"}");
  ASSERT_EQ(re.status, 200) << re.body;
  ASSERT_TRUE(Wizard::waitFor([&] { return testsupport::AcceptsOnLoopback(port); })) << w.log();
}

TEST_F(WizardTest, ConcurrentFinishesHandOverOnce) {
  Wizard w;
  w.start(dir_, "ravo-murl.json", "127.0.0.1");
  const std::uint16_t port = testsupport::FreeLoopbackPort();
  const std::string body = finishBody("racing", "root", "127.0.0.1:" + std::to_string(port));
  // Each thread writes its own reply, and both are read only after the joins, so no lock is
  // needed.
  Reply a, b;
  std::thread ta([&] { a = call("POST", w.url("/api/setup/finish"), body); });
  std::thread tb([&] { b = call("POST", w.url("/api/setup/finish"), body); });
  ta.join();
  tb.join();
  // Exactly one wins; the other finds the database installed or the wizard finished (or,
  // arriving after the restart, no wizard at all).
  EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.body << " / " << b.body;
  for (const auto& r : {a, b}) {
    if (r.status != 200) {
      // 409 and 410 are refusals from a running server; 0 means curl got no answer, as when it
      // connects during the restart.
      EXPECT_TRUE(r.status == 409 || r.status == 410 || r.status == 0) << r.body;
    }
  }
  ASSERT_TRUE(Wizard::waitFor([&] { return testsupport::AcceptsOnLoopback(port); })) << w.log();
  // Give a second hand-over, if there were one, the time to show in the log.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto log = w.log();
  auto count = [&](const std::string& s) {
    int n = 0;
    // Each search resumes one character after the last match, so the loop moves forward and ends
    // at npos.
    for (auto p = log.find(s); p != std::string::npos; p = log.find(s, p + 1)) ++n;
    return n;
  };
  // One install, one listening console and one user together show that the losing request left no
  // second trace in the log or the database.
  EXPECT_EQ(count("anchor vhost installed"), 1) << log;
  EXPECT_EQ(count("ravo-murl listening"), 1) << log;
  EXPECT_EQ(users("racing"), 1);
}

}  // namespace
}  // namespace ravo::setuptest
