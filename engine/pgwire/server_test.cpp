// The protocol server against libpq over real sockets, with a small scripted engine behind
// the seam (the real storage is exercised by the integration tests in tests/ravo_db).
#include "engine/pgwire/server.hpp"

#include "base/async.hpp"
#include "engine/pgwire/protocol.hpp"
#include "tests/support/tls_material.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <thread>

namespace ravo::pgwire {
namespace {

using namespace std::string_literals;

// Statements of the scripted engine, separated by ';':
//   rows N   N rows of (n int8, t text, b bool, x bytea, z text NULL)
//   fail     error 42601
//   block    waits until the test releases it
//   notify   fires the session's NotifyFn from inside Execute
struct ScriptEngine : engine::Engine {
  // Holds a plain pointer back to the engine. That works because the server keeps the engine alive
  // while a session is open.
  struct Sess : engine::Session {
    ScriptEngine* eng;
    engine::NotifyFn notify;
    engine::ExecOutcome Execute(std::string_view query) override {
      engine::ExecOutcome out;
      std::string q(query);
      // Text made of nothing but spaces and semicolons, or no text, becomes the empty-query
      // outcome with no results. ";;" would otherwise pass through the loop and return an outcome
      // with neither results nor the flag.
      if (q.find_first_not_of(" ;") == std::string::npos) {
        out.emptyQuery = true;
        return out;
      }
      std::size_t pos = 0;
      // The bound is inclusive because pos may equal q.size() after a trailing semicolon. For "a;"
      // the first pass sets pos to 2, the second takes the empty substring at 2 and sets pos to 3,
      // which ends the loop.
      while (pos <= q.size()) {
        auto semi = q.find(';', pos);
        std::string st = q.substr(pos, semi == std::string::npos ? std::string::npos : semi - pos);
        pos = semi == std::string::npos ? q.size() + 1 : semi + 1;
        // On a blank statement find_first_not_of gives npos, so erase removes the whole string and
        // the next line skips it. Trailing spaces are kept, so "a " would be tagged "OK a ".
        st.erase(0, st.find_first_not_of(' '));
        if (st.empty()) continue;
        if (st.rfind("rows ", 0) == 0) {
          // The text after "rows " must begin with a number, since std::stoi throws otherwise.
          // With 0 the result still has its columns and the tag "SELECT 0".
          int n = std::stoi(st.substr(5));
          engine::StatementResult r;
          r.returnsRows = true;
          r.columns = {{"n", engine::TypeOid::Int8}, {"t", engine::TypeOid::Text}, {"b", engine::TypeOid::Bool},
                       {"x", engine::TypeOid::Bytea}, {"z", engine::TypeOid::Text}};
          // Cells are already in text form: for i = 3 the row is "3", "it's 3", "t", the six
          // characters \x00ff, and nullopt for NULL. Counting starts at 1, so client row 2 holds n
          // = 3.
          for (int i = 1; i <= n; ++i) r.rows.push_back({std::to_string(i), "it's " + std::to_string(i), "t", "\\x00ff", std::nullopt});
          r.tag = "SELECT " + std::to_string(n);
          out.results.push_back(std::move(r));
        } else if (st == "fail") {
          // Results gathered so far stay in out beside the error, and the return skips the
          // remaining statements. "a; fail; b" therefore yields OK a and the error, and b never
          // runs.
          out.error = engine::SqlError{"42601", "syntax error at \"fail\""};
          return out;
        } else if (st == "block") {
          // Tells the test that the statement is now running, then holds this thread until
          // releaseP is set. A promise can be set once, so a test may run "block" once per
          // ScriptEngine.
          eng->blocked.set_value();
          eng->release.wait();
          out.results.push_back({false, {}, {}, "BLOCKED"});
        } else if (st == "notify") {
          // Called before Execute returns, so the notification exists before the server has this
          // query's results to send.
          notify("r_data", "payload");
          out.results.push_back({false, {}, {}, "NOTIFIED"});
        } else {
          out.results.push_back({false, {}, {}, "OK " + st});
        }
      }
      return out;
    }
  };

  std::variant<std::unique_ptr<engine::Session>, engine::SqlError> Connect(std::string_view db,
                                                                           engine::NotifyFn fn) override {
    // Names other than "missing" are accepted. The error takes the place of a session in the
    // variant, so no Sess is made for a refused database.
    if (db == "missing") return engine::SqlError{"3D000", "no such database \"missing\""};
    auto s = std::make_unique<Sess>();
    s->eng = this;
    s->notify = std::move(fn);
    // Connections may log in on several pool threads at once, so lastNotify is written under mu,
    // and tests read it under the same lock. It belongs to the latest session, so a test that uses
    // it should have just one logged-in connection.
    std::lock_guard lk(mu);
    lastNotify = s->notify;
    return s;
  }

  std::mutex mu;
  engine::NotifyFn lastNotify;
  std::promise<void> blocked, releaseP;
  // Must stay declared after releaseP, because members are initialised in declaration order and
  // this one takes its future from that promise.
  std::shared_future<void> release = releaseP.get_future().share();
};

// Gives each test its own engine, server and port, with a thread pool for engine calls and two
// threads for the network. The members are declared so that the server goes before the runtime,
// and the runtime before the pool.
class ServerFixture : public ::testing::Test {
 protected:
  // The adjust callback runs once the user and verifier are set and before the server is built, so
  // it can override limits. Calling this again replaces the engine and server, changes port, and
  // adds two more threads to the same runtime; stop the old server first.
  void StartServer(bool tls, const std::function<void(ServerConfig&)>& adjust = {}) {
    ServerConfig cfg;
    cfg.user = "ravo";
    auto v = NewScramVerifier(password);
    ASSERT_TRUE(v);
    cfg.verifier = *v;
    if (adjust) adjust(cfg);
    if (tls) {
      // The process id keeps test processes that run side by side out of each other's files. A
      // non-empty dir also serves as the TLS flag: conninfo reads it to pick the sslmode, and
      // TearDown to know what to remove.
      dir = std::filesystem::temp_directory_path() / ("pgwire-tls-" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir);
      auto cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
      ASSERT_TRUE(testsupport::WriteSelfSignedCert(cert, key));
      cfg.tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
      cfg.tls->use_certificate_chain_file(cert);
      cfg.tls->use_private_key_file(key, asio::ssl::context::pem);
    }
    eng = std::make_shared<ScriptEngine>();
    server = std::make_unique<Server>(rt.Context(), pool, eng, cfg, std::make_shared<base::Logger>(8));
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The port actually
    // bound is read from the returned endpoint.
    auto ep = server->Listen({asio::ip::make_address("127.0.0.1"), 0});
    ASSERT_TRUE(ep) << ep.error().message();
    port = ep->port();
    server->Start();
    for (int i = 0; i < 2; ++i) ioThreads.emplace_back([this] { rt.Join(); });
  }
  void SetUp() override { StartServer(false); }
  // Pool tasks resume their connections on the io_context and dying connections post their
  // sessions to the pool, so neither may be destroyed while the other still runs: stop and
  // join the io threads, then the pool, and only then let the members go.
  void TearDown() override {
    // The server is null when StartServer gave up on a failed assertion.
    if (server) server->Stop();
    rt.Stop();
    for (auto& t : ioThreads) t.join();
    ioThreads.clear();
    // Waits for running pool tasks, so a test that used "block" must have set releaseP by now or
    // this never returns.
    pool.join();
    server.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }

  // An empty pw stands for the fixture's password, so this helper cannot send an empty one. The
  // password is quoted because it contains a space. The sslmode is explicit both ways, so libpq
  // does not fall back from one kind of connection to the other.
  std::string conninfo(const std::string& db = "ravo", const std::string& pw = "", const std::string& user = "ravo") {
    return "host=127.0.0.1 port=" + std::to_string(port) + " user=" + user + " dbname=" + db +
           " password='" + (pw.empty() ? password : pw) + "'" + (dir.empty() ? " sslmode=disable" : " sslmode=require");
  }

  // PQconnectdb returns once login has succeeded or failed. A failed connection still has an
  // object that holds the error text and must be finished, so the destructor does not look at the
  // status.
  struct Conn {
    PGconn* c;
    explicit Conn(const std::string& ci) : c(PQconnectdb(ci.c_str())) {}
    ~Conn() { PQfinish(c); }
    bool ok() const { return PQstatus(c) == CONNECTION_OK; }
    std::string err() const { return PQerrorMessage(c); }
  };

  // All results of one simple query: (status, tag or error text).
  static std::vector<std::pair<ExecStatusType, std::string>> run(PGconn* c, const std::string& q) {
    std::vector<std::pair<ExecStatusType, std::string>> out;
    // PQsendQuery is used because PQexec would return just the last result of a multi-statement
    // query. If sending fails, the failure is reported as a single fatal entry, so callers can
    // check the status the same way in both cases.
    if (!PQsendQuery(c, q.c_str())) return {{PGRES_FATAL_ERROR, PQerrorMessage(c)}};
    // Reading on until null is required: libpq accepts no new command on the connection before
    // that.
    while (PGresult* r = PQgetResult(c)) {
      auto st = PQresultStatus(r);
      // libpq's own errors (a connection gone) carry no SQLSTATE.
      auto text = [](const char* s) { return std::string(s ? s : ""); };
      // Errors read as SQLSTATE, a space and the message, such as "42601 syntax error at
      // \"fail\"". Other results give their command tag. The strings point into r, so they are
      // copied here, before PQclear frees it.
      out.emplace_back(st, st == PGRES_FATAL_ERROR ? text(PQresultErrorField(r, PG_DIAG_SQLSTATE)) + " " +
                                                         text(PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY))
                                                   : text(PQcmdStatus(r)));
      PQclear(r);
    }
    return out;
  }

  std::string password = "correct horse";
  // The pool outlives the runtime: connections hand their sessions to it as they die.
  asio::thread_pool pool{4};
  base::Runtime rt{1};  // one shard, run by both ioThreads, which the test joins itself
  // Must be joined before destruction, since destroying a joinable std::thread ends the process.
  std::vector<std::thread> ioThreads;
  std::shared_ptr<ScriptEngine> eng;
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
  std::filesystem::path dir;
};

TEST_F(ServerFixture, GreetsWithParametersAfterScram) {
  Conn c(conninfo());
  ASSERT_TRUE(c.ok()) << c.err();
  EXPECT_STREQ(PQparameterStatus(c.c, "ravo_db_version"), kEngineVersion);
  // libpq derives this number from the reported server_version: from major version 10 on it is
  // major * 10000 + minor, so 15.0 gives 150000.
  EXPECT_EQ(PQserverVersion(c.c), 150000);
  EXPECT_STREQ(PQparameterStatus(c.c, "client_encoding"), "UTF8");
  EXPECT_STREQ(PQparameterStatus(c.c, "standard_conforming_strings"), "on");
  EXPECT_STREQ(PQparameterStatus(c.c, "integer_datetimes"), "on");
  EXPECT_STREQ(PQparameterStatus(c.c, "DateStyle"), "ISO, MDY");
  // A nonzero process id shows that the server sent its backend key data during login.
  EXPECT_NE(PQbackendPID(c.c), 0);
  EXPECT_EQ(PQtransactionStatus(c.c), PQTRANS_IDLE);
}

TEST_F(ServerFixture, RefusesWrongPasswordsUnknownUsersAndMissingDatabases) {
  struct Case {
    std::string db, pw, user, want;
  };
  // A wrong password and an unknown user get the same wording with just the name changed, so the
  // message does not tell which of the two was wrong. Texts are matched as substrings because
  // libpq puts connection details in front.
  const Case cases[] = {
      {"ravo", "wrong", "ravo", "password authentication failed for user \"ravo\""},
      {"ravo", password, "mallory", "password authentication failed for user \"mallory\""},
      {"missing", password, "ravo", "no such database"},
  };
  for (const auto& k : cases) {
    Conn c(conninfo(k.db, k.pw, k.user));
    EXPECT_FALSE(c.ok());
    EXPECT_NE(c.err().find(k.want), std::string::npos) << c.err();
  }
  Conn good(conninfo());
  EXPECT_TRUE(good.ok()) << good.err();
}

TEST_F(ServerFixture, OneResultPerStatementAndErrorsStopTheRest) {
  Conn c(conninfo());
  ASSERT_TRUE(c.ok()) << c.err();
  using V = std::vector<std::pair<ExecStatusType, std::string>>;
  EXPECT_EQ(run(c.c, "rows 2; a; rows 0"),
            (V{{PGRES_TUPLES_OK, "SELECT 2"}, {PGRES_COMMAND_OK, "OK a"}, {PGRES_TUPLES_OK, "SELECT 0"}}));
  EXPECT_EQ(run(c.c, "a; fail; b"), (V{{PGRES_COMMAND_OK, "OK a"}, {PGRES_FATAL_ERROR, "42601 syntax error at \"fail\""}}));
  EXPECT_EQ(run(c.c, ""), (V{{PGRES_EMPTY_QUERY, ""}}));
  // The connection still answers after both the failed query and the empty one.
  EXPECT_EQ(run(c.c, "b"), (V{{PGRES_COMMAND_OK, "OK b"}}));
}

TEST_F(ServerFixture, RowsCarryHonestTypesAndTextCells) {
  Conn c(conninfo());
  ASSERT_TRUE(c.ok()) << c.err();
  PGresult* r = PQexec(c.c, "rows 3");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  ASSERT_EQ(PQntuples(r), 3);
  ASSERT_EQ(PQnfields(r), 5);
  // These are PostgreSQL's fixed type OIDs: 20 is int8, 25 text, 16 bool and 17 bytea, in the
  // column order that ScriptEngine declares.
  EXPECT_EQ(PQftype(r, 0), 20u);
  EXPECT_EQ(PQftype(r, 1), 25u);
  EXPECT_EQ(PQftype(r, 2), 16u);
  EXPECT_EQ(PQftype(r, 3), 17u);
  EXPECT_STREQ(PQfname(r, 1), "t");
  EXPECT_STREQ(PQgetvalue(r, 2, 0), "3");
  EXPECT_STREQ(PQgetvalue(r, 2, 1), "it's 3");
  EXPECT_STREQ(PQgetvalue(r, 0, 3), "\\x00ff");
  // PQgetvalue returns an empty string for NULL too, so NULL has to be checked with PQgetisnull.
  EXPECT_TRUE(PQgetisnull(r, 0, 4));
  EXPECT_FALSE(PQgetisnull(r, 0, 1));
  PQclear(r);
}

TEST_F(ServerFixture, ExtendedProtocolAndBadTextAreRefusedButTheSessionGoesOn) {
  Conn c(conninfo());
  ASSERT_TRUE(c.ok()) << c.err();
  // Even with no parameters PQexecParams uses the extended protocol, which is what makes this
  // differ from PQexec with the same text.
  PGresult* r = PQexecParams(c.c, "rows 1", 0, nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
  EXPECT_NE(std::string(PQresultErrorMessage(r)).find("extended query protocol is not supported"), std::string::npos);
  PQclear(r);
  using V = std::vector<std::pair<ExecStatusType, std::string>>;
  // The byte 0xff never occurs in valid UTF-8. The scripted engine has no 22021 error and would
  // have answered "OK" with the text, so the refusal comes from the server before Execute.
  EXPECT_EQ(run(c.c, "x\xff"), (V{{PGRES_FATAL_ERROR, "22021 invalid byte sequence for encoding \"UTF8\": 0xff"}}));
  EXPECT_EQ(run(c.c, "a"), (V{{PGRES_COMMAND_OK, "OK a"}}));
}

// Waits (without a deadline) until a notification arrives on c.
std::pair<std::string, std::string> waitNotify(PGconn* c) {
  for (;;) {
    // Input is checked before sleeping, because a notification that came with an earlier query's
    // answer is already in libpq's buffer. Polling the socket first could then wait forever.
    PQconsumeInput(c);
    if (PGnotify* n = PQnotifies(c)) {
      // Both strings live in the block that PQfreemem releases, so they are copied first.
      std::pair<std::string, std::string> out{n->relname, n->extra};
      PQfreemem(n);
      return out;
    }
    pollfd p{PQsocket(c), POLLIN, 0};
    ::poll(&p, 1, -1);
  }
}

TEST_F(ServerFixture, NotificationsArriveWhileIdleAndAfterAQuery) {
  Conn c(conninfo());
  ASSERT_TRUE(c.ok()) << c.err();
  // Fired from inside a query: delivered with that query's answer.
  PGresult* r = PQexec(c.c, "notify");
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK);
  PQclear(r);
  EXPECT_EQ(waitNotify(c.c), (std::pair<std::string, std::string>{"r_data", "payload"}));
  // Fired from elsewhere while the client idles.
  engine::NotifyFn fn;
  {
    std::lock_guard lk(eng->mu);
    // Copied under the lock and called outside it, so the callback never runs while mu is held.
    fn = eng->lastNotify;
  }
  // Fires from a thread that belongs neither to the pool nor to the runtime, so the server must
  // bring the message over to the connection by itself.
  std::thread([fn] { fn("r_data", "later"); }).join();
  EXPECT_EQ(waitNotify(c.c), (std::pair<std::string, std::string>{"r_data", "later"}));
}

TEST_F(ServerFixture, ASlowStatementDoesNotStallOtherSessions) {
  Conn slow(conninfo()), other(conninfo());
  ASSERT_TRUE(slow.ok() && other.ok());
  ASSERT_TRUE(PQsendQuery(slow.c, "block"));
  // Wait until the statement is inside Execute. Without this the other query might finish before
  // the slow one had started, and the test would prove nothing.
  eng->blocked.get_future().wait();
  using V = std::vector<std::pair<ExecStatusType, std::string>>;
  // The blocked statement holds one of the four pool threads, so this query has to complete before
  // releaseP is set below.
  EXPECT_EQ(run(other.c, "rows 1"), (V{{PGRES_TUPLES_OK, "SELECT 1"}}));
  eng->releaseP.set_value();
  std::vector<std::pair<ExecStatusType, std::string>> got;
  while (PGresult* r = PQgetResult(slow.c)) {
    got.emplace_back(PQresultStatus(r), PQcmdStatus(r));
    PQclear(r);
  }
  EXPECT_EQ(got, (V{{PGRES_COMMAND_OK, "BLOCKED"}}));
}

// Shutdown answers the request that runs and only then says goodbye; an idle connection is
// told at once; a new one is not accepted.
TEST_F(ServerFixture, ShutdownAnswersTheRequestInFlight) {
  Conn busy(conninfo()), idle(conninfo());
  ASSERT_TRUE(busy.ok() && idle.ok());
  ASSERT_TRUE(PQsendQuery(busy.c, "block"));
  eng->blocked.get_future().wait();
  server->Shutdown();
  // The idle connection goes at once (a hang guard, not a timing assertion), the busy one stays.
  for (int i = 0; i < 3000 && server->ConnectionCount() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server->ConnectionCount(), 1u);
  using V = std::vector<std::pair<ExecStatusType, std::string>>;
  // The goodbye may show up as a failed send or as an error result, depending on what libpq has
  // read so far. Both become a fatal entry in run, so the test checks just the status.
  auto idleGot = run(idle.c, "rows 1");
  ASSERT_FALSE(idleGot.empty());
  EXPECT_EQ(idleGot[0].first, PGRES_FATAL_ERROR);
  eng->releaseP.set_value();
  V got;
  while (PGresult* r = PQgetResult(busy.c)) {
    got.emplace_back(PQresultStatus(r), PQcmdStatus(r) ? PQcmdStatus(r) : "");
    PQclear(r);
  }
  ASSERT_FALSE(got.empty());
  // Only the first entry is compared, since the server's farewell may follow the answer as a
  // further result.
  EXPECT_EQ(got[0], (std::pair<ExecStatusType, std::string>{PGRES_COMMAND_OK, "BLOCKED"}));
  auto after = run(busy.c, "rows 1");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].first, PGRES_FATAL_ERROR);
  Conn late(conninfo());
  EXPECT_FALSE(late.ok());
}

// A raw TCP client for input no library would send.
struct RawClient {
  // Stays or becomes -1 when there is no connection; tests check this before they use the socket.
  int fd = -1;
  explicit RawClient(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  // The server may already have closed its end. MSG_NOSIGNAL turns that into an ignored error
  // instead of a SIGPIPE that would kill the test process.
  void send(const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  // Reads until the server closes; returns everything it sent.
  std::string readToEof() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero is an orderly close and a negative value an error such as a reset. Both end the
      // reading and keep the bytes received so far.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
};

// Lengths and codes travel in network byte order. 196608 is 0x00030000 and becomes the bytes 00 03
// 00 00, protocol major 3, minor 0.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST_F(ServerFixture, BadStartupInputClosesThatConnectionOnly) {
  Conn bystander(conninfo());
  ASSERT_TRUE(bystander.ok());
  // The fixed seed makes the "random" bytes the same on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string random(4096, '\0');
  for (auto& ch : random) ch = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string bytes;
    const char* reply;  // expected inside the answer, or "" for a bare close
  };
  // A startup length counts itself: "no user" is 4 + 4 + 1 = 9, and the two login cases are 8 + 11
  // = 19. In the garbage case 0xde is taken as the message type and ad be ef 20 as the length,
  // hence "too long". The s suffix keeps embedded NULs, where a plain literal would end at the
  // first one.
  const Case cases[] = {
      {"random bytes", random, ""},
      {"oversized startup", be32(1u << 30) + "xxxx", "invalid length of startup packet"},
      {"tiny length", be32(2), "invalid length of startup packet"},
      {"protocol 2", be32(9) + be32(0x00020000) + "\0"s, "unsupported frontend protocol 2.0"},
      {"layout", be32(13) + be32(196608) + "user\0"s, "invalid startup packet layout"},
      {"no user", be32(9) + be32(196608) + "\0"s, "no user name specified"},
      {"cancel", be32(16) + be32(kCancelRequestCode) + be32(1) + be32(2), ""},
      {"truncated then eof", be32(100) + be32(196608) + "user", ""},
      {"garbage after startup",
       be32(19) + be32(196608) + "user\0ravo\0\0"s + "\xde\xad\xbe\xef garbage", "too long"},
      {"wrong message during login",
       be32(19) + be32(196608) + "user\0ravo\0\0"s + "Q" + be32(5) + "\0"s, "expected SASL response"},
  };
  for (const auto& k : cases) {
    RawClient raw(port);
    ASSERT_GE(raw.fd, 0);
    raw.send(k.bytes);
    ::shutdown(raw.fd, SHUT_WR);
    // Sending was shut down above, so the server meets end of input right after the bytes while
    // its answer can still be read. This returns only when the server closes, so a connection left
    // open would hang here.
    std::string reply = raw.readToEof();
    // An empty expected reply is found in any string, so those cases check just that the
    // connection gets closed.
    EXPECT_NE(reply.find(k.reply), std::string::npos) << k.name << ": " << testing::PrintToString(reply);
  }
  using V = std::vector<std::pair<ExecStatusType, std::string>>;
  EXPECT_EQ(run(bystander.c, "a"), (V{{PGRES_COMMAND_OK, "OK a"}}));
}

TEST_F(ServerFixture, RefusesGssAndTlsEncryptionThenContinuesInPlainText) {
  RawClient raw(port);
  ASSERT_GE(raw.fd, 0);
  char c = 0;
  raw.send(be32(8) + be32(kGssEncRequestCode));
  // The answer to an encryption request is a bare byte with no length, so one recv takes all of it
  // and the same socket can go on with the next request.
  ASSERT_EQ(::recv(raw.fd, &c, 1, 0), 1);
  EXPECT_EQ(c, 'N');
  raw.send(be32(8) + be32(kSslRequestCode));
  ASSERT_EQ(::recv(raw.fd, &c, 1, 0), 1);
  EXPECT_EQ(c, 'N');
  std::string params = "user\0ravo\0\0"s;
  raw.send(be32(static_cast<std::uint32_t>(8 + params.size())) + be32(196608) + params);
  ASSERT_EQ(::recv(raw.fd, &c, 1, 0), 1);
  EXPECT_EQ(c, 'R');  // the SCRAM challenge
}

// One backend message (type, body) from a raw socket; type 0 when the socket ended.
std::pair<char, std::string> readRawMessage(int fd) {
  char hdr[5];
  std::size_t got = 0;
  while (got < 5) {
    ssize_t n = ::recv(fd, hdr + got, 5 - got, 0);
    if (n <= 0) return {0, ""};
    got += static_cast<std::size_t>(n);
  }
  // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise be
  // sign-extended and spoil the upper bits.
  std::uint32_t len = (std::uint32_t(std::uint8_t(hdr[1])) << 24) | (std::uint32_t(std::uint8_t(hdr[2])) << 16) |
                      (std::uint32_t(std::uint8_t(hdr[3])) << 8) | std::uint8_t(hdr[4]);
  // The length counts its own four bytes but not the type byte, so a length of 12 leaves a body of
  // 8. It must be at least 4 or the subtraction wraps around.
  std::string body(len - 4, '\0');
  got = 0;
  while (got < body.size()) {
    ssize_t n = ::recv(fd, body.data() + got, body.size() - got, 0);
    if (n <= 0) return {0, ""};
    got += static_cast<std::size_t>(n);
  }
  return {hdr[0], body};
}

// The salt ("s=" of server-first-message) the server offers user.
std::string saltOffered(std::uint16_t port, const std::string& user) {
  RawClient raw(port);
  std::string params = "user\0"s + user + "\0database\0ravo\0\0"s;
  raw.send(be32(static_cast<std::uint32_t>(8 + params.size())) + be32(196608) + params);
  if (readRawMessage(raw.fd).first != 'R') return "";
  ScramClient sc("guess", "rawnonce");
  std::string first = sc.ClientFirst();
  // The first SASL message carries the mechanism name with its NUL, the length of the client's
  // first message, and that message. The outer length adds 4 for itself.
  std::string init = "SCRAM-SHA-256\0"s + be32(static_cast<std::uint32_t>(first.size())) + first;
  raw.send("p" + be32(static_cast<std::uint32_t>(init.size() + 4)) + init);
  auto cont = readRawMessage(raw.fd);
  if (cont.first != 'R') return "";
  auto s = cont.second.find(",s=");
  if (s == std::string::npos) return "";
  // Takes the text between ",s=" and the next comma. In "r=ab,s=QUJD,i=4096" s is 4, the value
  // starts at 7 and the comma is at 11, so 11 - 4 - 3 = 4 characters are returned.
  return cont.second.substr(s + 3, cont.second.find(',', s + 3) - s - 3);
}

// Unknown names cannot be told from the real one by their salt: each has its own, the same
// on every attempt.
TEST_F(ServerFixture, UnknownNamesGetTheirOwnStableSalt) {
  std::string real = saltOffered(port, "ravo"), a = saltOffered(port, "alice"), b = saltOffered(port, "bob");
  // An empty string means the exchange failed. Without these checks two failures would compare
  // equal below and pass for a stable salt.
  ASSERT_FALSE(real.empty());
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(saltOffered(port, "alice"), a);
  EXPECT_NE(a, b);
  EXPECT_NE(a, real);
  // A salt of another length would give the real name away even though the values differ.
  EXPECT_EQ(a.size(), real.size());
}

// Sockets that never log in are bounded in number and in time: one too many is refused
// with 53300 at once, each is closed after the startup timeout, and logins work again.
TEST_F(ServerFixture, ConnectionsThatNeverLogInAreBounded) {
  // SetUp has already started a server with default limits; it is stopped here and replaced by one
  // with small limits.
  server->Stop();
  StartServer(false, [](ServerConfig& c) {
    c.maxPendingLogins = 3;
    // Long enough for a whole SCRAM login on a loaded machine under the sanitizers.
    c.startupTimeout = std::chrono::milliseconds(2000);
  });
  // Held by pointer because the destructor closes the socket: copying clients when the vector
  // grows would close descriptors still in use.
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<RawClient>(port));
    ASSERT_GE(silent.back()->fd, 0);
  }
  // The server counts a socket once it has accepted it: wait for all three.
  for (int i = 0; i < 3000 && server->ConnectionCount() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Fourth in line while three are pending, so it goes over the limit of 3.
  Conn refused(conninfo());
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.err().find("too many connections waiting to log in"), std::string::npos) << refused.err();
  // The startup timeout closes the silent ones (readToEof returns at the close).
  for (auto& s : silent) s->readToEof();
  // Succeeds only if the timed-out sockets have given back their places.
  Conn after(conninfo());
  EXPECT_TRUE(after.ok()) << after.err();
}

// Logs in over a raw socket with SCRAM, then returns the socket for further bytes.
std::unique_ptr<RawClient> rawLogin(std::uint16_t port, const std::string& password) {
  auto raw = std::make_unique<RawClient>(port);
  std::string params = "user\0ravo\0database\0ravo\0\0"s;
  raw->send(be32(static_cast<std::uint32_t>(8 + params.size())) + be32(196608) + params);
  auto readMsg = [&] { return readRawMessage(raw->fd); };
  if (readMsg().first != 'R') return nullptr;
  ScramClient sc(password, "rawnonce");
  std::string first = sc.ClientFirst();
  std::string init = "SCRAM-SHA-256\0"s + be32(static_cast<std::uint32_t>(first.size())) + first;
  raw->send("p" + be32(static_cast<std::uint32_t>(init.size() + 4)) + init);
  auto cont = readMsg();
  if (cont.first != 'R') return nullptr;
  // The first four bytes of an authentication message are its kind; the SCRAM text starts after
  // them.
  auto fin = sc.ClientFinal(cont.second.substr(4));
  if (!fin) return nullptr;
  raw->send("p" + be32(static_cast<std::uint32_t>(fin->size() + 4)) + *fin);
  // Reads past the rest of the login up to 'Z', the ready message. Stopping exactly there means
  // that what is read next answers the caller's own bytes.
  for (;;) {
    auto m = readMsg();
    if (m.first == 0 || m.first == 'E') return nullptr;
    if (m.first == 'Z') return raw;
  }
}

TEST_F(ServerFixture, BadMessagesAfterLoginCloseThatConnectionOnly) {
  Conn bystander(conninfo());
  ASSERT_TRUE(bystander.ok());
  struct Case {
    const char* name;
    std::string bytes;
    const char* reply;
  };
  // Lengths again include their own four bytes: "abcd" gives 8, and the five bytes of "a\0bc\0"
  // give 9. 0x7fffffff is far above the 64 MiB default of maxMessage. The type is reported in
  // decimal, so 'p' appears as 112.
  const Case cases[] = {
      {"oversized query", "Q" + be32(0x7fffffff), "too long"},
      {"length below header", "Q" + be32(2), "invalid message length"},
      {"unknown type", "\x01" + be32(4), "invalid frontend message type 1"},
      {"query without terminator", "Q" + be32(8) + "abcd", "missing string terminator"},
      {"query with inner NUL", "Q" + be32(9) + "a\0bc\0"s, "NUL byte"},
      {"password after login", "p" + be32(8) + "abcd", "invalid frontend message type 112"},
      {"truncated query then eof", "Q" + be32(100) + "rows 1", ""},
  };
  for (const auto& k : cases) {
    // A fresh login per case, because each bad message costs its connection.
    auto raw = rawLogin(port, password);
    ASSERT_TRUE(raw) << k.name;
    raw->send(k.bytes);
    ::shutdown(raw->fd, SHUT_WR);
    std::string reply = raw->readToEof();
    EXPECT_NE(reply.find(k.reply), std::string::npos) << k.name << ": " << testing::PrintToString(reply);
  }
  using V = std::vector<std::pair<ExecStatusType, std::string>>;
  EXPECT_EQ(run(bystander.c, "a"), (V{{PGRES_COMMAND_OK, "OK a"}}));
}

// Overrides SetUp so that the one server started already has TLS. conninfo then switches to
// sslmode=require, and the inherited TearDown removes the key files.
class TlsServerFixture : public ServerFixture {
 protected:
  void SetUp() override { StartServer(true); }
};

TEST_F(TlsServerFixture, LibpqLogsInOverTls) {
  Conn c(conninfo());
  ASSERT_TRUE(c.ok()) << c.err();
  EXPECT_EQ(PQsslInUse(c.c), 1);
  using V = std::vector<std::pair<ExecStatusType, std::string>>;
  EXPECT_EQ(run(c.c, "rows 2; a"), (V{{PGRES_TUPLES_OK, "SELECT 2"}, {PGRES_COMMAND_OK, "OK a"}}));
  // A notification written while the TLS stream also has a read pending.
  engine::NotifyFn fn;
  {
    std::lock_guard lk(eng->mu);
    fn = eng->lastNotify;
  }
  std::thread([fn] { fn("r_data", "over tls"); }).join();
  EXPECT_EQ(waitNotify(c.c), (std::pair<std::string, std::string>{"r_data", "over tls"}));
  // A further query shows that the encrypted stream is still in step after the notification was
  // written between requests.
  EXPECT_EQ(run(c.c, "a"), (V{{PGRES_COMMAND_OK, "OK a"}}));

  Conn wrong(conninfo("ravo", "nope"));
  EXPECT_FALSE(wrong.ok());
  EXPECT_NE(wrong.err().find("password authentication failed"), std::string::npos) << wrong.err();
}

TEST_F(ServerFixture, PlainServerAnswersNToSslRequests) {
  // Written by hand because conninfo would say sslmode=disable here, and then no SSLRequest would
  // be sent. With no dbname libpq uses the user name, which is also "ravo".
  Conn c("host=127.0.0.1 port=" + std::to_string(port) + " user=ravo password='" + password + "' sslmode=require");
  EXPECT_FALSE(c.ok());
  EXPECT_NE(c.err().find("does not support SSL"), std::string::npos) << c.err();
  // With prefer, libpq takes the 'N' as leave to go on unencrypted, while require above gives up.
  Conn prefer("host=127.0.0.1 port=" + std::to_string(port) + " user=ravo password='" + password + "' sslmode=prefer");
  EXPECT_TRUE(prefer.ok()) << prefer.err();
}

}  // namespace
}  // namespace ravo::pgwire
