// Hostile bytes against the real process: the offending connection is closed, nothing
// crashes, other sessions carry on and the data stays intact.
#include "engine/pgwire/scram.hpp"
#include "tests/support/engine_process.hpp"
#include "tests/support/pg_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>

namespace ravo::testsupport {
namespace {

using namespace std::string_literals;

// Gives the four bytes of v most significant first, the order the wire protocol uses for its
// integers: 196608 is 0x00030000 and becomes 00 03 00 00. The braces build the string from a list
// of four characters, so zero bytes count and the size is 4 for any v.
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A blocking loopback socket that sends bytes exactly as given, for frames that libpq would not
// produce. It owns the descriptor and closes it on destruction.
class Raw {
 public:
  // Does not throw: a failed connect leaves fd_ at -1, so callers check ok() before sending.
  explicit Raw(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Raw() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // The engine may close while bytes are still on their way. MSG_NOSIGNAL turns the resulting
  // SIGPIPE, which would end the test process, into an error, and that error is ignored because a
  // close is an expected outcome.
  void Send(const std::string& s) { (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }
  // Closes the sending half only, so the engine sees end of input after a truncated message while
  // its replies can still be read.
  void EndWrites() { ::shutdown(fd_, SHUT_WR); }
  // One backend message; type 0 on EOF.
  std::pair<char, std::string> Read() {
    char hdr[5];
    if (!readN(hdr, 5)) return {0, ""};
    // Going through uint8_t prevents sign extension: where char is signed, a byte 0xF0 would widen
    // to 0xFFFFFFF0 and set all the higher bits.
    std::uint32_t len = (std::uint32_t(std::uint8_t(hdr[1])) << 24) | (std::uint32_t(std::uint8_t(hdr[2])) << 16) |
                        (std::uint32_t(std::uint8_t(hdr[3])) << 8) | std::uint8_t(hdr[4]);
    // The length counts its own four bytes but not the type byte, so 12 means an 8-byte body.
    // Below 4 the subtraction on the next line would wrap to a huge size.
    if (len < 4) return {0, ""};
    std::string body(len - 4, '\0');
    if (!readN(body.data(), body.size())) return {0, ""};
    return {hdr[0], body};
  }
  // Everything until the server closes.
  std::string Drain() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly close (0) and an error such as a reset (-1) both end the drain.
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Startup and SCRAM as user ravo; true once ReadyForQuery arrived.
  bool Login(const std::string& password) {
    // The s suffix keeps the embedded zero bytes. Of the last two, one ends the value and the
    // other ends the parameter list, 25 bytes in all.
    std::string params = "user\0ravo\0database\0ravo\0\0"s;
    // A startup message has no type byte. Its length covers itself, the version and the
    // parameters: 4 + 4 + 25 = 33.
    Send(be32(static_cast<std::uint32_t>(8 + params.size())) + be32(196608) + params);
    if (Read().first != 'R') return false;
    pgwire::ScramClient sc(password, "rawclientnonce");
    std::string first = sc.ClientFirst();
    // The mechanism name ends in a zero byte and is followed by the length of the SCRAM message,
    // then the message itself.
    std::string init = "SCRAM-SHA-256\0"s + be32(static_cast<std::uint32_t>(first.size())) + first;
    Send("p" + be32(static_cast<std::uint32_t>(init.size() + 4)) + init);
    auto cont = Read();
    // The body starts with a four-byte authentication code and the SCRAM text follows it. The size
    // check keeps substr(4) from throwing on a shorter body.
    if (cont.first != 'R' || cont.second.size() < 4) return false;
    auto fin = sc.ClientFinal(cont.second.substr(4));
    if (!fin) return false;
    Send("p" + be32(static_cast<std::uint32_t>(fin->size() + 4)) + *fin);
    // Messages between the SCRAM exchange and 'Z' are skipped; an error message or EOF means the
    // login failed.
    for (;;) {
      auto m = Read();
      if (m.first == 0 || m.first == 'E') return false;
      if (m.first == 'Z') return true;
    }
  }

 private:
  // recv may deliver fewer bytes than asked, so this loops until n have arrived. With n == 0 it
  // succeeds at once, which is how a message without a body is read.
  bool readN(char* p, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

TEST(BadInput, HostileBytesCloseOnlyTheirConnection) {
  EngineProcess db;
  ASSERT_TRUE(db.Start()) << db.Log();
  PgConn bystander(db.ConnInfo());
  ASSERT_TRUE(bystander.ok()) << bystander.error();
  ASSERT_TRUE(bystander.Exec1("CREATE ROWS TABLE r_keep (v TEXT)").ok());
  ASSERT_TRUE(bystander.Exec1("INSERT INTO r_keep (v) VALUES ('before')").ok());

  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::string random(65536, '\0');
  for (auto& ch : random) ch = static_cast<char>(rng());

  struct Case {
    const char* name;
    bool login;         // log in first, then send bytes
    std::string bytes;
  };
  // The declared lengths carry the point of several cases. The truncated startup announces 64
  // bytes and sends 4 + 4 + 7 = 15. The garbage case announces 19 = 4 + 4 + 11, a complete
  // startup, so its garbage lies beyond the message. A length of 1 is less than the four bytes of
  // the length field.
  const Case cases[] = {
      {"random bytes", false, random},
      {"random bytes after login", true, random},
      {"oversized startup length", false, be32(0x7fffffff) + "abcd"},
      {"truncated startup", false, be32(64) + be32(196608) + "user\0ra"s},
      {"garbage after startup", false, be32(19) + be32(196608) + "user\0ravo\0\0"s + "garbage garbage garbage"},
      {"oversized query", true, "Q" + be32(0x7ffffff0) + "SELECT"},
      {"truncated query", true, "Q" + be32(1000) + "SHOW TAB"},
      {"length below header", true, "Q" + be32(1)},
      {"unknown message type", true, "\x7f" + be32(4)},
      {"tls request after tls refusal", false, be32(8) + be32(80877103) + be32(8) + be32(80877103)},
  };
  for (const auto& k : cases) {
    Raw raw(db.port());
    ASSERT_TRUE(raw.ok()) << k.name;
    if (k.login) {
      ASSERT_TRUE(raw.Login(db.password())) << k.name;
    }
    raw.Send(k.bytes);
    raw.EndWrites();
    raw.Drain();  // returns once the engine closed the connection
    ASSERT_TRUE(db.Running()) << k.name << "\n" << db.Log();
    auto r = bystander.Exec1("SELECT v FROM r_keep");
    ASSERT_TRUE(r.ok()) << k.name << ": " << r.error;
    EXPECT_EQ(r.cell(0, 0), "before") << k.name;
  }
  PgConn fresh(db.ConnInfo());
  EXPECT_TRUE(fresh.ok()) << fresh.error();
}

// libpq uses the extended protocol for PQexecParams even with no parameters. The plain statement
// at the end shows that the same connection is still usable after the error.
TEST(BadInput, ExtendedProtocolIsRefusedAndTheSessionGoesOn) {
  EngineProcess db;
  ASSERT_TRUE(db.Start()) << db.Log();
  PgConn c(db.ConnInfo());
  ASSERT_TRUE(c.ok()) << c.error();
  PGresult* r = PQexecParams(c.raw(), "SHOW TABLES", 0, nullptr, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ(PQresultStatus(r), PGRES_FATAL_ERROR);
  EXPECT_NE(std::string(PQresultErrorMessage(r)).find("extended query protocol is not supported"), std::string::npos);
  PQclear(r);
  EXPECT_TRUE(c.Exec1("SHOW TABLES").ok());
}

TEST(BadInput, PausedEngineResumesServing) {
  EngineProcess db;
  ASSERT_TRUE(db.Start()) << db.Log();
  PgConn c(db.ConnInfo());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(db.Pause());
  // PQsendQuery does not wait for the answer, so the test can go on to Resume; a call that waited
  // would block here on the paused engine.
  ASSERT_TRUE(PQsendQuery(c.raw(), "SHOW DURABILITY"));
  ASSERT_TRUE(db.Resume());
  PGresult* r = PQgetResult(c.raw());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
  PQclear(r);
  while ((r = PQgetResult(c.raw())) != nullptr) PQclear(r);
}

}  // namespace
}  // namespace ravo::testsupport
