// The console API as an operator meets it: the real ravo-murl binary on a real ravo-db,
// driven with curl and a cookie jar per user, a curl event-stream reader and a Python
// WebSocket consumer.
#include "base/async.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "config/config.hpp"
#include "panel/internal.hpp"
#include "store/password.hpp"
#include "store/store.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/process.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace ravo {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// What one curl run produced. If curl could not be run, the defaults stay, so a check of status
// fails against 0 instead of reading garbage. The headers are the raw dump, and seconds is curl's
// own total time.
struct Reply {
  int status = 0;
  std::string body;
  std::string headers;
  double seconds = 0;

  json::value json() const {
    // Text that does not parse becomes a JSON null. Calling at() on that throws, so callers that
    // may meet a failed reply test is_object() first.
    auto v = base::ParseJSON(body);
    return v ? *v : json::value();
  }
  std::string error() const {
    auto v = json();
    // A reply without an error field gives a marker holding the whole body, so a failed comparison
    // prints what the server really sent.
    if (!v.is_object() || !v.as_object().contains("error")) return "<no error: " + body + ">";
    return std::string(v.at("error").as_string());
  }
};

// Polls cond every 100 ms for up to limit; no test asserts how long anything took.
template <typename F>
bool eventually(F cond, std::chrono::seconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last try after the limit catches a condition that came true during the final sleep.
  return cond();
}

// The whole suite shares one engine, one server and one directory, so vhosts, topics, users and
// cookie jars made by one test are still there for the next. Each test therefore picks its own
// names, such as scope_a or dup_v; reusing one would turn an expected 200 into a conflict.
class Console : public ::testing::Test {
 protected:
  // The order matters: run() needs the runtime, Install needs the engine, and the server needs
  // both the installed store and the saved config. A failed ASSERT leaves only this function, so
  // later members may stay null; SetUp and TearDownTestSuite both allow for that.
  static void SetUpTestSuite() {
    std::string tmpl = (fs::temp_directory_path() / "ravo-panel-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl has to be a writable string and holds
    // the real directory name only after this call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    rt_ = std::make_unique<base::Runtime>(2);
    rt_->Start();
    engine_ = std::make_unique<testsupport::EngineProcess>();
    auto started = engine_->Start();
    ASSERT_TRUE(started) << started.error().message();

    config::Engine e;
    e.Addr = engine_->Addr();
    e.User = engine_->user();
    e.Pass = engine_->password();
    e.DB = "panel";
    auto hash = store::HashPasswordBlocking(kAdminPassword);
    ASSERT_TRUE(hash);
    // The admin account is installed straight through the store, before the server starts, so
    // adminIn() can sign in over HTTP from the first test on. The store is handed the hash, not
    // the password.
    auto installed = run(store::Install(base::Ctx::Background(), "admin", *hash, {{"admin_username", "admin"}}, e));
    ASSERT_TRUE(installed) << installed.error().message();

    config::Config cfg;
    // The port is settled before the server runs because the config file has to name it, and url()
    // builds each address from the same number.
    port_ = testsupport::FreeLoopbackPort();
    cfg.Listen = "127.0.0.1:" + std::to_string(port_);
    cfg.Engine = e;
    // Plain HTTP on loopback: curl keeps Secure cookies away from http:// addresses.
    cfg.InsecureCookies = true;
    configPath_ = (dir_ / "ravo-murl.json").string();
    ASSERT_TRUE(config::Save(configPath_, cfg));
    murl_ = std::make_unique<testsupport::ChildProcess>();
    ASSERT_TRUE(murl_->Start({RAVO_MURL_BIN, "-config", configPath_}, (dir_ / "murl.log").string()));
    // Starting is not the same as answering, so this waits until a public route replies. When that
    // never happens, the server's log is printed as the reason.
    ASSERT_TRUE(eventually([] { return get("/api/version").status == 200; }, 60s)) << testsupport::ReadFile((dir_ / "murl.log").string());

    // The secret the server created at its first start, to forge cookies with.
    auto st = run(store::Open(base::Ctx::Background(), e));
    ASSERT_TRUE(st) << st.error().message();
    auto secret64 = run((*st)->GetSetting(base::Ctx::Background(), "session_secret"));
    (*st)->Close();
    ASSERT_TRUE(secret64);
    // The setting is kept as Base64 text, while cookieValue gets the decoded bytes. Passing the
    // text instead would give signatures the server refuses, and the control in the cookie test
    // would fail.
    auto secret = base::Base64Decode(*secret64);
    ASSERT_TRUE(secret);
    secret_ = *secret;
  }

  static void TearDownTestSuite() {
    // The server is killed and reaped before the engine it uses goes away, and the runtime goes
    // last. The null and empty checks cover a setup that stopped halfway. Setting
    // RAVO_KEEP_TEST_DIRS to any value keeps the directory with its logs and jars.
    if (murl_ && murl_->Running()) {
      murl_->Signal(SIGKILL);
      murl_->Wait();
    }
    murl_.reset();
    engine_.reset();
    rt_.reset();
    if (!dir_.empty() && !std::getenv("RAVO_KEEP_TEST_DIRS")) fs::remove_all(dir_);
  }

  void SetUp() override {
    // Without this, a failed setup or a server that died in an earlier test would show up as a
    // string of confusing connection errors.
    if (!murl_ || !murl_->Running()) GTEST_SKIP() << "no console server";
  }

  template <typename T>
  static T run(boost::asio::awaitable<T> a) {
    // Blocks the test's thread until the coroutine finishes on the runtime's strand, and rethrows
    // what it threw. Calling it from a task on that strand would deadlock, since the task would
    // wait for work queued behind itself.
    return boost::asio::co_spawn(rt_->Strand(), std::move(a), boost::asio::use_future).get();
  }

  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  static std::string jar(const std::string& who) { return (dir_ / (who + ".jar")).string(); }

  // One request with curl; jar names whose cookie jar is read and updated ("" for none).
  static Reply curl(const std::string& method, const std::string& path, const std::string& who = "",
                    const std::string& body = "", std::vector<std::string> extra = {}) {
    // All calls share this one header file, so requests made through curl() must not overlap. Each
    // Reply takes its own copy before the next call overwrites it.
    std::string hdr = (dir_ / "last.headers").string();
    // The -w text puts the status and time on a line of their own after the body, so a single
    // captured output carries all three.
    std::vector<std::string> argv = {"curl", "-sS", "-X", method, "-D", hdr, "-w", "\n%{http_code} %{time_total}"};
    if (!who.empty()) {
      // The same file is read and written, so a cookie set by login is sent by the next call under
      // that name, and one cleared by the server is dropped from the jar.
      argv.insert(argv.end(), {"-b", jar(who), "-c", jar(who)});
    }
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url(path));
    auto r = testsupport::RunProcess(argv);
    Reply rep;
    if (!r) return rep;
    // The last newline is the one added by -w, so newlines inside the body survive. Output of
    // {"ok":true}, two newlines and "200 0.012" splits into the JSON with its own newline, status
    // 200 and 0.012 seconds.
    auto nl = r->out.rfind('\n');
    rep.body = r->out.substr(0, nl);
    std::istringstream tail(r->out.substr(nl + 1));
    tail >> rep.status >> rep.seconds;
    rep.headers = testsupport::ReadFile(hdr);
    return rep;
  }
  static Reply get(const std::string& path, const std::string& who = "") { return curl("GET", path, who); }
  static Reply withCookie(const std::string& method, const std::string& path, const std::string& cookie) {
    // The cookie goes out as a plain header with no jar, so the server receives a malformed value
    // just as the test wrote it, and no jar is changed.
    return curl(method, path, "", "", {"-H", "Cookie: rmurl_session=" + cookie});
  }

  static Reply login(const std::string& who, const std::string& user, const std::string& password) {
    // who picks the cookie jar and user the account, so one account can hold separate sessions.
    // Marshalling escapes quotes and the like in the names.
    json::object o{{"username", user}, {"password", password}};
    return curl("POST", "/api/auth/login", who, base::Marshal(o));
  }
  // Signs "admin" in under the jar "admin" (once per jar is enough; again is harmless).
  static void adminIn() { ASSERT_EQ(login("admin", "admin", kAdminPassword).status, 200); }

  static std::string mintToken(const std::string& name, bool all, const std::vector<std::string>& vhosts) {
    // Needs the admin jar to be signed in already, so call adminIn() first. The vhosts list is
    // sent even when all is true.
    json::array vs;
    for (const auto& v : vhosts) vs.emplace_back(v);
    auto r = curl("POST", "/api/tokens", "admin",
                  base::Marshal(json::object{{"name", name}, {"all_vhosts", all}, {"vhosts", vs}}));
    // ASSERT cannot be used in a function that returns a value, so a refusal is recorded here and
    // the test goes on; a reply that is not an object yields an empty token.
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = r.json();
    return v.is_object() ? std::string(v.at("token").as_string()) : std::string();
  }

  // Live HTTP connection tasks as the task dump lists them (the dump's own included).
  static int connectionTasks() {
    auto dump = get("/api/debug/goroutines", "admin").body;
    int n = 0;
    // Stepping at by one past each match lets the next find move on. A failed request has no such
    // marker in its body and counts as 0, which differs from the 1 that an idle server gives
    // through the asking connection.
    for (std::size_t at = 0; (at = dump.find("[http connection, ", at)) != std::string::npos; ++at) ++n;
    return n;
  }

  static std::int64_t diagTasks() {
    auto v = get("/api/diag", "admin").json();
    // The -1 marks a reply that was not JSON, so it cannot be taken for a real count when printed.
    return v.is_object() ? v.at("goroutines").as_int64() : -1;
  }

  static constexpr const char* kAdminPassword = "admin-password";
  static inline fs::path dir_;
  static inline std::unique_ptr<base::Runtime> rt_;
  static inline std::unique_ptr<testsupport::EngineProcess> engine_;
  static inline std::unique_ptr<testsupport::ChildProcess> murl_;
  static inline std::string configPath_;
  static inline std::uint16_t port_ = 0;
  static inline std::string secret_;
};

TEST_F(Console, SignInMeAndSignOut) {
  // The blanks around the name check that the server trims it: the account in the reply is plain
  // "admin". The jar is separate from the "admin" one, so signing out below does not disturb other
  // tests.
  auto r = login("signin", "  admin  ", kAdminPassword);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("user").at("username"), "admin");
  EXPECT_EQ(r.json().at("user").at("role"), "admin");
  EXPECT_NE(r.headers.find("Set-Cookie: rmurl_session="), std::string::npos) << r.headers;
  EXPECT_NE(r.headers.find("; Path=/; Expires="), std::string::npos) << r.headers;
  EXPECT_NE(r.headers.find("; HttpOnly; SameSite=Lax"), std::string::npos) << r.headers;
  EXPECT_EQ(r.headers.find("Secure"), std::string::npos) << r.headers;  // insecure_cookies is set

  auto me = get("/api/me", "signin");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.json().at("user").at("username"), "admin");
  EXPECT_EQ(me.json().at("version"), "0.3.4");

  auto out = curl("POST", "/api/auth/logout", "signin");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.json().at("ok"), true);
  EXPECT_NE(out.headers.find("rmurl_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"), std::string::npos);
  // Max-Age=0 made curl drop the cookie from the jar, so this request goes out without one. It
  // shows that the client is signed out, not that the old cookie value would be refused.
  EXPECT_EQ(get("/api/me", "signin").status, 401);
  // Signing out needs no session.
  EXPECT_EQ(curl("POST", "/api/auth/logout").status, 200);
}

TEST_F(Console, FailedSignInsLookAlikeAndArePaused) {
  struct Case {
    std::string name, user, password, body;
  };
  std::vector<Case> cases = {
      {"wrong password", "admin", "nope", ""},
      {"unknown user", "ghost", kAdminPassword, ""},
      {"empty password", "admin", "", ""},
  };
  for (const auto& c : cases) {
    auto r = login("failed", c.user, c.password);
    EXPECT_EQ(r.status, 401) << c.name;
    // The three cases must give the same words and status, or the answer would tell a caller which
    // account names exist.
    EXPECT_EQ(r.error(), "invalid username or password") << c.name;
    // The fixed pause is a floor, whatever the machine's speed.
    EXPECT_GE(r.seconds, 0.4) << c.name;
    EXPECT_EQ(r.headers.find("Set-Cookie"), std::string::npos) << c.name;
  }
  auto bad = curl("POST", "/api/auth/login", "", "{\"username\":");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "bad request");
  // This is 17,015 bytes of well-formed JSON, so unlike the truncated body before it, its 400
  // cannot come from a syntax error.
  auto big = curl("POST", "/api/auth/login", "", "{\"username\":\"" + std::string(17000, 'a') + "\"}");
  EXPECT_EQ(big.status, 400);
  EXPECT_EQ(big.error(), "bad request");
}

TEST_F(Console, CookiesThatAreNotExactlyOursAreRefused) {
  adminIn();
  std::int64_t now = panel::nowUnix();
  std::string good = panel::cookieValue(secret_, "admin", now + 3600);
  ASSERT_EQ(withCookie("GET", "/api/me", good).status, 200);  // the forged-with-the-secret control

  auto dot = good.find('.');
  std::string tampered = good;
  // Changes the fifth character after the dot and keeps the length. Choosing B when the character
  // is already A guarantees a different value; always writing A would sometimes leave the cookie
  // valid.
  tampered[dot + 5] = tampered[dot + 5] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, cookie;
  };
  // Each row breaks one thing and keeps the rest right. The expired cookie is signed with the true
  // secret, so only its time can refuse it; the one from another secret has a good time, so only
  // its signature can. The padded one adds "==" before the dot, which a lenient decoder might
  // overlook.
  std::vector<Case> cases = {
      {"tampered signature", tampered},
      {"expired", panel::cookieValue(secret_, "admin", now - 5)},
      {"padded", good.substr(0, dot) + "==" + good.substr(dot)},
      {"another secret", panel::cookieValue(std::string(32, 'z'), "admin", now + 3600)},
      {"garbage", "not-a-cookie"},
  };
  for (const auto& c : cases) {
    // The last path is for administrators only. A bad cookie must get 401 there too, while a
    // member who is signed in gets 403, so the cookie has to be judged before the role.
    for (std::string path : {"/api/me", "/api/overview", "/api/users"}) {
      auto r = withCookie("GET", path, c.cookie);
      EXPECT_EQ(r.status, 401) << c.name << " " << path;
      EXPECT_EQ(r.error(), "not signed in") << c.name << " " << path;
    }
  }
}

TEST_F(Console, MembersSeeOnlyTheirVhosts) {
  adminIn();
  // Both vhosts get a topic of the same name, so a list that was not filtered for the member would
  // hold two rows, and the vhost field tells which one came through.
  for (std::string v : {"scope_a", "scope_b"}) {
    ASSERT_EQ(curl("POST", "/api/vhosts", "admin", "{\"name\":\"" + v + "\"}").status, 200);
    ASSERT_EQ(curl("POST", "/api/topics", "admin", "{\"vhost\":\"" + v + "\",\"name\":\"orders\"}").status, 200);
  }
  ASSERT_EQ(curl("POST", "/api/users", "admin",
                 R"({"username":"mem","password":"pw-mem","role":"member","vhosts":["scope_a"]})")
                .status,
            200);
  ASSERT_EQ(login("mem", "mem", "pw-mem").status, 200);

  auto topics = get("/api/topics", "mem");
  ASSERT_EQ(topics.status, 200) << topics.body;
  ASSERT_EQ(topics.json().at("topics").as_array().size(), 1u) << topics.body;
  EXPECT_EQ(topics.json().at("topics").at(0).at("vhost"), "scope_a");
  auto vhosts = get("/api/vhosts", "mem");
  ASSERT_EQ(vhosts.json().at("vhosts").as_array().size(), 1u) << vhosts.body;

  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // The POST to /api/vhosts carries no body. An administrator's malformed body gets 400 on that
  // route, so a 403 here shows that the role is checked before the body is read as a request.
  std::vector<Case> refused = {
      {"GET", "/api/topics?vhost=scope_b", 403, "no access to this virtual host"},
      {"GET", "/api/subscriptions?vhost=scope_b", 403, "no access to this virtual host"},
      {"GET", "/api/users", 403, "this action requires an administrator"},
      {"POST", "/api/vhosts", 403, "this action requires an administrator"},
      {"GET", "/api/diag", 403, "this action requires an administrator"},
      {"GET", "/api/debug/goroutines", 403, "this action requires an administrator"},
  };
  for (const auto& c : refused) {
    auto r = curl(c.method, c.path, "mem");
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.error(), c.error) << c.path;
  }
  EXPECT_EQ(get("/api/topics?vhost=scope_a", "mem").status, 200);

  auto ov = get("/api/overview", "mem");
  ASSERT_EQ(ov.status, 200) << ov.body;
  // The counts follow the member's view: one topic and one vhost, although the server holds more
  // of both. Users count as 0, even though at least two accounts exist at this point.
  EXPECT_EQ(ov.json().at("counts").at("topics"), 1) << ov.body;
  EXPECT_EQ(ov.json().at("counts").at("vhosts"), 1) << ov.body;
  EXPECT_EQ(ov.json().at("counts").at("users"), 0) << ov.body;

  // Deleted since sign-in: the cookie still passes signed-in routes, not "me" or admin ones.
  ASSERT_EQ(curl("DELETE", "/api/users/mem", "admin").status, 200);
  EXPECT_EQ(get("/api/me", "mem").error(), "session no longer valid");
  EXPECT_EQ(get("/api/topics", "mem").error(), "not signed in");
  // The deleted user's unchanged cookie draws a different refusal on each of these three routes,
  // so a change to one check will not show in the others.
  EXPECT_EQ(get("/api/users", "mem").status, 403);
}

TEST_F(Console, ConflictsAnswer409WithTheStoresWords) {
  adminIn();
  struct Case {
    std::string name, path, body;
  };
  // The first request of each pair must succeed, so these names may not be used elsewhere in the
  // suite. Two of them are needed again below: dup_v for deleting a vhost that is not empty, and
  // dup_u for the updates and the final login.
  std::vector<Case> twice = {
      {"vhost", "/api/vhosts", R"({"name":"dup_v"})"},
      {"topic", "/api/topics", R"({"vhost":"main","name":"dup_t"})"},
      {"user", "/api/users", R"({"username":"dup_u","password":"x","role":"member"})"},
      {"token", "/api/tokens", R"({"name":"dup_k","all_vhosts":true})"},
  };
  for (const auto& c : twice) {
    ASSERT_EQ(curl("POST", c.path, "admin", c.body).status, 200) << c.name;
    auto again = curl("POST", c.path, "admin", c.body);
    EXPECT_EQ(again.status, 409) << c.name;
    EXPECT_NE(again.error().find("already exists"), std::string::npos) << c.name << ": " << again.body;
  }

  // The other accounts made by these tests are members, so "admin" is the only administrator and
  // its demotion must be refused. A test that adds a second administrator and leaves it behind
  // would break this.
  auto demote = curl("PUT", "/api/users/admin", "admin", R"({"role":"member"})");
  EXPECT_EQ(demote.status, 409);
  EXPECT_NE(demote.error().find("last admin"), std::string::npos) << demote.body;
  auto self = curl("DELETE", "/api/users/admin", "admin");
  EXPECT_EQ(self.status, 409);
  EXPECT_EQ(self.error(), "you cannot delete the account you are signed in with");

  auto anchor = curl("DELETE", "/api/vhosts/main", "admin");
  EXPECT_EQ(anchor.status, 409) << anchor.body;
  // The topic is what makes dup_v undeletable; "main" above is refused for being the vhost it is,
  // as the test's name for the reply suggests.
  ASSERT_EQ(curl("POST", "/api/topics", "admin", R"({"vhost":"dup_v","name":"inside"})").status, 200);
  auto full = curl("DELETE", "/api/vhosts/dup_v", "admin");
  EXPECT_EQ(full.status, 409) << full.body;

  struct Bad {
    std::string method, path, body, error;
  };
  // Each row is refused for its content: a name that is only a blank counts as missing, roles are
  // matched with their case, 73 characters is one more than bcrypt's limit of 72, and a number is
  // not accepted as a name.
  std::vector<Bad> bad = {
      {"POST", "/api/users", R"({"username":" ","password":"x","role":"member"})", "a username and password are required"},
      {"POST", "/api/users", R"({"username":"cap","password":"x","role":"Admin"})", "role must be \"admin\" or \"member\""},
      {"PUT", "/api/users/dup_u", R"({"role":"Admin"})", "role must be \"admin\" or \"member\""},
      {"POST", "/api/users", R"({"username":"long","password":")" + std::string(73, 'p') + R"(","role":"member"})",
       "bcrypt: password length exceeds 72 bytes"},
      {"POST", "/api/vhosts", R"({"name":5})", "bad request"},
  };
  for (const auto& c : bad) {
    auto r = curl(c.method, c.path, "admin", c.body);
    EXPECT_EQ(r.status, 400) << c.path << " " << c.body;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  // An empty password on update keeps the old one.
  ASSERT_EQ(curl("PUT", "/api/users/dup_u", "admin", R"({"role":"member","password":""})").status, 200);
  // Signing in with the original "x" proves that the password was kept. A jar of its own leaves
  // the administrator's session alone for the requests that follow.
  EXPECT_EQ(login("dup", "dup_u", "x").status, 200);

  // Tokens are shown once; the list has the record only.
  auto tokens = get("/api/tokens", "admin");
  ASSERT_EQ(tokens.status, 200);
  EXPECT_EQ(tokens.body.find("murlt_"), std::string::npos) << tokens.body;
}

TEST_F(Console, VhostRetentionDefaultsToThreeDays) {
  adminIn();
  // A negative number of days is not refused: -4 is replaced by the default of 3, and the reply
  // shows the stored values, with the description trimmed to "d".
  auto r = curl("POST", "/api/vhosts", "admin", R"({"name":"ret_v","retention_days":-4,"description":"  d  "})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("vhost").at("retention_days"), 3);
  EXPECT_EQ(r.json().at("vhost").at("description"), "d");
}

TEST_F(Console, PublicAndCatchAllRoutes) {
  auto v = get("/api/version");
  ASSERT_EQ(v.status, 200);
  EXPECT_EQ(v.json().at("version"), "0.3.4");
  EXPECT_TRUE(v.json().at("engine_version").is_string());
  EXPECT_EQ(get("/api/setup/status").status, 410);

  auto del = curl("DELETE", "/api/version");
  // The UI's index page answers a wrong method and an unknown API path alike.
  EXPECT_EQ(del.status, 200);
  EXPECT_NE(del.headers.find("text/html"), std::string::npos) << del.headers;
  auto index = get("/");
  // Status 200 alone would not tell the index page from an API reply, so the bodies are compared
  // whole.
  EXPECT_EQ(del.body, index.body);
  EXPECT_EQ(get("/api/no-such-thing").body, index.body);
}

TEST_F(Console, OverviewAndDiagnostics) {
  adminIn();
  auto ov = get("/api/overview", "admin");
  ASSERT_EQ(ov.status, 200) << ov.body;
  auto o = ov.json();
  EXPECT_EQ(o.at("engine").at("ok"), true);
  // "panel" is the database name that SetUpTestSuite put in the engine's config.
  EXPECT_EQ(o.at("engine").at("anchor"), "panel");
  EXPECT_FALSE(o.at("engine").at("durability").as_string().empty());
  for (std::string k : {"publish_s", "deliver_s", "ack_s", "redeliver_s"}) {
    // Exact zero holds because no test above this one publishes a message. Moved below the
    // publishing tests, or run in shuffled order, it could pick up their traffic.
    EXPECT_EQ(o.at("rates").at(k).to_number<double>(), 0.0) << k;
  }
  EXPECT_GE(o.at("runtime").at("goroutines").as_int64(), 1);
  // 1u << 20 is one MiB, a floor that a running process clears easily; it catches a zero or a
  // figure in the wrong unit without tying the test to one machine.
  EXPECT_GT(o.at("runtime").at("mem_sys").to_number<std::uint64_t>(), 1u << 20);
  EXPECT_GT(o.at("runtime").at("mem_heap").to_number<std::uint64_t>(), 0u);
  EXPECT_GE(o.at("counts").at("users").as_int64(), 1);

  auto d = get("/api/diag", "admin");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_TRUE(d.json().at("sessions").is_array());
  EXPECT_TRUE(d.json().at("stats").is_object());
  EXPECT_TRUE(d.json().at("queue").is_object());

  auto dump = get("/api/debug/goroutines", "admin");
  ASSERT_EQ(dump.status, 200);
  EXPECT_NE(dump.headers.find("text/plain; charset=utf-8"), std::string::npos);
  EXPECT_NE(dump.body.find("tasks: "), std::string::npos) << dump.body;
  EXPECT_NE(dump.body.find("[http connection, "), std::string::npos) << dump.body;
  // The request for the dump has a connection task of its own, so the list is never empty and that
  // task is marked. connectionTasks() counts it as well.
  EXPECT_NE(dump.body.find("(writing this dump)"), std::string::npos) << dump.body;
  EXPECT_EQ(dump.body.find("no answer"), std::string::npos) << dump.body;
  // Exported symbols name our own frames on the stacks.
  EXPECT_NE(dump.body.find("ravo::panel::taskDump"), std::string::npos) << dump.body;
}

// An event-stream reader: curl writing the raw stream to a file, stopped by its pid.
class streamReader {
 public:
  streamReader(const std::string& url, const std::string& jar, const fs::path& out) : out_(out.string()) {
    // With -N curl writes each piece as it arrives; otherwise events would sit in its buffer and
    // the waits on this file could time out. A failed start is not reported here: the file stays
    // empty and the caller's first wait fails.
    proc_.Start({"/usr/bin/curl", "-sN", "-b", jar, "-o", out_, url});
  }
  ~streamReader() { stop(); }
  void stop() {
    // The stream has no end of its own, so curl has to be killed, and Wait then reaps it. The
    // check lets the destructor run after an explicit stop() without signalling a process that is
    // gone.
    if (proc_.Running()) {
      proc_.Signal(SIGKILL);
      proc_.Wait();
    }
  }
  std::string text() const { return testsupport::ReadFile(out_); }
  // The data of every overview event received so far.
  std::vector<json::object> events() const {
    // Reads and parses the whole file anew on each call, so the list only grows and an index taken
    // from one call still fits the next.
    std::vector<json::object> out;
    std::string t = text();
    std::size_t at = 0;
    while ((at = t.find("event: overview\ndata: ", at)) != std::string::npos) {
      auto end = t.find("\n\n", at);
      // curl may have written only part of the last event. Without its closing blank line it is
      // left out now and found whole by a later call.
      if (end == std::string::npos) break;
      // The marker is 22 characters long, so for an event at offset 100 the JSON starts at 122 and
      // runs to the blank line.
      auto start = at + std::string_view("event: overview\ndata: ").size();
      if (auto v = base::ParseJSON(t.substr(start, end - start)); v && v->is_object()) out.push_back(v->as_object());
      at = end;
    }
    return out;
  }

 private:
  std::string out_;
  testsupport::ChildProcess proc_;
};

TEST_F(Console, StreamReportsRatesAndEndsWithItsClient) {
  adminIn();
  ASSERT_EQ(curl("POST", "/api/topics", "admin", R"({"vhost":"main","name":"rated"})").status, 200);
  std::string token = mintToken("stream_pub", true, {});
  // Earlier clients' connections are gone once only the asking one is left.
  ASSERT_TRUE(eventually([] { return connectionTasks() == 1; })) << get("/api/debug/goroutines", "admin").body;

  streamReader reader(url("/api/stream"), jar("admin"), dir_ / "stream.out");
  ASSERT_TRUE(eventually([&] { return reader.events().size() >= 1; })) << reader.text();
  // rfind with position 0 can match only at the very start, so this checks that the greeting comes
  // before any event.
  EXPECT_EQ(reader.text().rfind(": connected\n\n", 0), 0u) << reader.text();
  // Two tasks: the stream, and the request that asks for the dump.
  EXPECT_TRUE(eventually([] { return connectionTasks() == 2; }));

  // Ten publishes right after an event, in one curl run over one connection.
  std::size_t seen = reader.events().size();
  ASSERT_TRUE(eventually([&] { return reader.events().size() > seen; }));
  // seen is the index of the first event still to come. Waiting for a fresh event puts the
  // publishes near the start of an interval, so they seldom straddle two.
  seen = reader.events().size();
  std::vector<std::string> argv = {"curl", "-sS", "-o", "/dev/null", "-H", "Authorization: Bearer " + token,
                                   "-X", "POST", "--data-binary", "hello"};
  for (int i = 0; i < 10; ++i) argv.push_back(url("/v1/pub/main/rated"));
  auto pub = testsupport::RunProcess(argv);
  ASSERT_TRUE(pub && pub->exitCode == 0);
  // Two more events are needed because the first may be sent while the publishes are still under
  // way; the second then covers the rest.
  ASSERT_TRUE(eventually([&] { return reader.events().size() >= seen + 2; })) << reader.text();

  // Each event's rate covers the time since the one before, so rate × interval summed over
  // the events after the publishes counts them: 10, whichever interval they fell in. Over
  // one ~2 s interval that is close to 5 per second.
  auto ev = reader.events();
  double counted = 0, peak = 0;
  // Starting at seen makes ev[i - 1] the last event before the publishes, and at least one event
  // came before it, so the index cannot go below zero. Ten messages in one 2000 ms interval give 5
  // × 2.0 = 10; split 4 and 6 over two, they give 2 × 2.0 + 3 × 2.0 = 10, with a peak of 3.
  for (std::size_t i = seen; i < ev.size(); ++i) {
    double dt = static_cast<double>(ev[i].at("now_ms").as_int64() - ev[i - 1].at("now_ms").as_int64()) / 1000.0;
    double rate = ev[i].at("rates").at("publish_s").to_number<double>();
    counted += rate * dt;
    peak = std::max(peak, rate);
  }
  EXPECT_NEAR(counted, 10.0, 1.0) << reader.text();
  // The lower bound is an even split over two 2-second intervals, 5 / 2 = 2.5. The upper one,
  // about 6.67, is all ten in an interval as short as 1.5 seconds.
  EXPECT_GE(peak, 2.5) << reader.text();
  EXPECT_LE(peak, 10.0 / 1.5) << reader.text();

  // Taken while the stream is still open, so its tasks are in the figure. After the stop the total
  // must be at least one lower; an exact number would depend on the server's other tasks.
  std::int64_t during = diagTasks();
  reader.stop();
  // The server notices at its next writes at the latest and the stream's task ends.
  EXPECT_TRUE(eventually([] { return connectionTasks() == 1; })) << get("/api/debug/goroutines", "admin").body;
  EXPECT_TRUE(eventually([&] { return diagTasks() <= during - 1; })) << diagTasks() << " vs " << during;
}

TEST_F(Console, LiveSubscriptionsAndMetrics) {
  adminIn();
  ASSERT_EQ(curl("POST", "/api/topics", "admin", R"({"vhost":"main","name":"watched"})").status, 200);
  std::string token = mintToken("sub_all", true, {});
  std::string scoped = mintToken("sub_some", false, {"main"});

  std::string wsURL = "ws://127.0.0.1:" + std::to_string(port_) + "/v1/sub/main/watched/s1?create=1&token=" + token;
  testsupport::ChildProcess consumer;
  std::string consumerOut = (dir_ / "consumer.out").string();
  ASSERT_TRUE(consumer.Start({"/usr/bin/python3", RAVO_PANEL_CONSUMER, wsURL}, consumerOut));
  // The consumer has to be attached before anything is published, so the test waits for its
  // "ready" line and does not rely on the process having started.
  ASSERT_TRUE(eventually([&] { return testsupport::ReadFile(consumerOut).find("ready") != std::string::npos; }))
      << testsupport::ReadFile(consumerOut);
  for (int i = 0; i < 3; ++i) {
    auto p = curl("POST", "/v1/pub/main/watched", "", "m", {"-H", "Authorization: Bearer " + token});
    ASSERT_EQ(p.status, 200) << p.body;
  }

  // Returns an empty object when s1 is not listed. Callers have to test for that before using
  // at(), which throws on a missing key.
  auto liveSub = [&]() -> json::object {
    auto subs = get("/api/subscriptions?vhost=main", "admin").json();
    for (const auto& s : subs.at("subscriptions").as_array()) {
      if (s.at("topic") == "watched" && s.at("name") == "s1") return s.as_object();
    }
    return {};
  };
  // Acknowledged deliveries move the live cursor to the third message.
  ASSERT_TRUE(eventually([&] {
    auto s = liveSub();
    // Both conditions are needed: the cursor says the three messages were passed, and nothing in
    // flight says that no delivery still awaits its acknowledgement.
    return !s.empty() && s.at("cursor").as_int64() >= 3 && s.at("in_flight").as_int64() == 0;
  })) << get("/api/subscriptions", "admin").body;
  auto s = liveSub();
  EXPECT_EQ(s.at("attached"), true);
  EXPECT_EQ(s.at("workers"), 1);
  EXPECT_EQ(s.at("lag"), 0);
  EXPECT_EQ(s.at("gapped"), false);
  // Neither field may appear in what the console sends out, whatever its value.
  EXPECT_FALSE(s.contains("owner"));
  EXPECT_FALSE(s.contains("fence"));

  // The same request succeeds at the end of the test, once the consumer is gone, so it is the
  // attached worker that blocks it here.
  auto del = curl("DELETE", "/api/subscriptions/main/watched/s1", "admin");
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.error(), "a worker is attached — disconnect it first");

  // Metrics: only a token for every vhost reads them.
  EXPECT_EQ(get("/metrics").status, 401);
  // The token is valid, but only for "main". It gets the same 401 as no token at all, because the
  // metrics name topics from any vhost.
  EXPECT_EQ(curl("GET", "/metrics", "", "", {"-H", "Authorization: Bearer " + scoped}).status, 401);
  EXPECT_EQ(curl("GET", "/metrics", "admin").status, 401);  // a console cookie is not a scrape credential
  auto m = curl("GET", "/metrics", "", "", {"-H", "Authorization: Bearer " + token});
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_NE(m.headers.find("text/plain; version=0.0.4"), std::string::npos);
  // A leading newline ties a match to the start of a line, so the name inside a comment line does
  // not count. A closing newline fixes the value at exactly 0, while the entries that end in a
  // space accept any value.
  for (std::string line : {"# TYPE ravo_murl_published_total counter\n", "\nravo_murl_acked_total ",
                           "\nravo_murl_queued_in_flight 0\n",
                           "\nravo_murl_subscription_lag{vhost=\"main\",topic=\"watched\",subscription=\"s1\"} 0\n",
                           "\nravo_murl_subscription_in_flight{vhost=\"main\",topic=\"watched\",subscription=\"s1\"} 0\n",
                           "\nravo_murl_resident_memory_bytes "}) {
    EXPECT_NE(m.body.find(line), std::string::npos) << line << "\n" << m.body;
  }

  // SIGKILL leaves the consumer no chance for a WebSocket goodbye, so the server has to notice the
  // lost connection by itself; the wait below allows it 30 seconds.
  consumer.Signal(SIGKILL);
  consumer.Wait();
  ASSERT_TRUE(eventually([&] { return get("/api/diag", "admin").json().at("sessions").as_array().empty(); }, 30s));
  // The subscription outlives its consumer: it is still listed, now without a worker, until the
  // DELETE below removes it.
  auto gone = liveSub();
  EXPECT_EQ(gone.at("attached"), false);
  EXPECT_EQ(gone.at("workers"), 0);
  EXPECT_EQ(gone.at("cursor").as_int64(), 3);  // the last checkpoint
  EXPECT_EQ(curl("DELETE", "/api/subscriptions/main/watched/s1", "admin").status, 200);
}

// Last in the suite: it stops the engine for a while.
TEST_F(Console, OverviewAnswersWhileTheEngineIsStopped) {
  adminIn();
  ASSERT_TRUE(engine_->Pause());
  auto ov = get("/api/overview", "admin");
  // Resume comes before any check of the reply. A failing ASSERT leaves the test at once and would
  // otherwise keep the engine stopped for the tests after it.
  ASSERT_TRUE(engine_->Resume());
  ASSERT_EQ(ov.status, 200) << ov.body;
  auto o = ov.json();
  // The overview must still answer 200 and report the outage in its fields: ok is false,
  // durability is empty and the counts are 0.
  EXPECT_EQ(o.at("engine").at("ok"), false) << ov.body;
  EXPECT_EQ(o.at("engine").at("durability"), "") << ov.body;
  for (std::string k : {"vhosts", "topics", "subscriptions", "users"}) {
    EXPECT_EQ(o.at("counts").at(k), 0) << k;
  }
  // Once the engine answers again, so does the overview.
  EXPECT_TRUE(eventually([] {
    auto v = get("/api/overview", "admin").json();
    return v.is_object() && v.at("engine").at("ok") == true;
  }, 60s));
}

// Last of all: when the HTTP server cannot answer a HEAD request with an empty body, this
// takes the server down with it.
TEST_F(Console, HeadOfTheStreamIsItsHeadersAlone) {
  adminIn();
  // -X HEAD alone only changes the method's name, and curl would still wait for a body; -I makes
  // it stop after the headers. The 30-second limit ends the run if the server keeps the connection
  // open.
  auto head = curl("HEAD", "/api/stream", "admin", "", {"-I", "--max-time", "30"});
  EXPECT_EQ(head.status, 200);
  EXPECT_NE(head.headers.find("text/event-stream"), std::string::npos) << head.headers;
  // A reply to an ordinary request proves that the process is still alive, which the HEAD reply
  // alone cannot show, since a crash could follow it.
  EXPECT_EQ(get("/api/version").status, 200) << "the server did not survive a HEAD request";
}

}  // namespace
}  // namespace ravo
