// Fuzz target for the protocol server's conversation with a client, not only its decoder: each
// input is sent over a real loopback connection to a running server (a small scripted engine
// behind it), either from the first byte or after a genuine SCRAM login, and the server must
// answer in well-formed messages, close once the client is done, and drop the connection.
//
// Input: a mode byte, then the client's bytes.
//   mode & 1  log in first (startup packet, SCRAM), then send the rest
//   mode & 2  the rest is a list of (type, length, body) with one-byte lengths; the harness
//             writes each as a message with its real length word, so mutations reach past
//             the framing more often
//   mode & 4  ask for the database "missing" (which the engine refuses) when logging in
#include "base/async.hpp"
#include "base/log.hpp"
#include "engine/pgwire/protocol.hpp"
#include "engine/pgwire/scram.hpp"
#include "engine/pgwire/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace {

using namespace ravo;
using namespace ravo::pgwire;
using namespace std::string_literals;

// Statements by their first letter: "r..." one row per further letter, "e..." an error,
// "n..." a notification from inside Execute, anything else a command tag.
struct ScriptEngine : engine::Engine {
  struct Sess : engine::Session {
    engine::NotifyFn notify;
    engine::ExecOutcome Execute(std::string_view q) override {
      engine::ExecOutcome out;
      if (q.empty()) {
        out.emptyQuery = true;
      } else if (q[0] == 'r') {
        engine::StatementResult r;
        r.returnsRows = true;
        r.columns = {{"t", engine::TypeOid::Text}, {"n", engine::TypeOid::Int8}};
        for (std::size_t i = 1; i < q.size() && i < 64; ++i) r.rows.push_back({std::string(1, q[i]), std::nullopt});
        r.tag = "SELECT " + std::to_string(r.rows.size());
        out.results.push_back(std::move(r));
      } else if (q[0] == 'e') {
        out.error = engine::SqlError{"42601", "syntax error at \"" + std::string(q.substr(0, 16)) + "\""};
      } else {
        if (q[0] == 'n' && notify) notify("ch", std::string(q.substr(1, 32)));
        out.results.push_back({false, {}, {}, "OK"});
      }
      return out;
    }
  };
  std::variant<std::unique_ptr<engine::Session>, engine::SqlError> Connect(std::string_view db,
                                                                           engine::NotifyFn fn) override {
    if (db == "missing") return engine::SqlError{"3D000", "no such database \"missing\""};
    auto s = std::make_unique<Sess>();
    s->notify = std::move(fn);
    return s;
  }
};

constexpr int kWaitMs = 10000;

struct World {
  asio::thread_pool pool{1};
  base::Runtime rt{1};
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;

  World() {
    ServerConfig cfg;
    cfg.user = "fuzz";
    // One iteration keeps a login cheap; the exchange is the same.
    cfg.verifier = *DeriveScramVerifier("pw", "saltsaltsaltsalt", 1);
    cfg.maxMessage = 4096;
    cfg.startupTimeout = std::chrono::milliseconds(kWaitMs);
    server = std::make_unique<Server>(rt.Context(), pool, std::make_shared<ScriptEngine>(), cfg,
                                      std::make_shared<base::Logger>(100));
    auto ep = server->Listen({asio::ip::make_address("127.0.0.1"), 0});
    if (!ep) std::abort();
    port = ep->port();
    server->Start();
    rt.Start();
  }
  // Pool tasks resume connections on the io_context and dying connections post to the pool:
  // stop the server and the runtime first, then the pool.
  ~World() {
    server->Stop();
    rt.Stop();
    pool.join();
  }
};

World* gWorld = nullptr;

// After a stall, tells a stuck connection from a starved process: a task posted to the
// server's one I/O thread runs at once when that thread is idle (the connection is stuck),
// late when the thread was busy or the process got no CPU. Says which, with the CPU the
// process used over the stall.
void explainStall(std::chrono::steady_clock::time_point since) {
  auto cpu = [] {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
  };
  using namespace std::chrono;
  const double cpu0 = cpu();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  const auto posted = steady_clock::now();
  asio::post(gWorld->rt.Context(), [ran] { *ran = true; });
  while (!*ran && steady_clock::now() - posted < milliseconds(kWaitMs)) std::this_thread::sleep_for(milliseconds(1));
  const auto after = duration_cast<milliseconds>(steady_clock::now() - posted).count();
  std::fprintf(stderr, "stall of %lld ms; a task posted to the server's I/O thread %s after %lld ms (process CPU in that wait %.0f ms)\n",
               static_cast<long long>(duration_cast<milliseconds>(posted - since).count()),
               *ran ? "ran" : "had not run", static_cast<long long>(after), cpu() - cpu0);
}

struct Client {
  int fd = -1;
  std::string got;  // everything the server sent
  bool reset = false;  // a reset may have dropped some of it
  std::chrono::steady_clock::time_point waitFrom;  // when the last read began
  bool timedOut = false;  // a read found nothing within kWaitMs
  explicit Client(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0) std::abort();
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (r != 0 && errno == EINTR) {
      // The connection goes on being made: wait for it and take its outcome.
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, kWaitMs) < 0 && errno == EINTR) {
      }
      int err = 0;
      socklen_t len = sizeof err;
      r = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 0 : -1;
    }
    if (r != 0) std::abort();
  }
  ~Client() { ::close(fd); }
  // False once the server has closed (or reset) its side.
  bool send(std::string_view b) {
    while (!b.empty()) {
      auto n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads once; 0 at end of stream or on a reset, -1 when nothing came in time.
  // libFuzzer's timeout alarm interrupts system calls now and then: an interrupted wait is
  // resumed for what is left of it, never taken for silence.
  int readSome() {
    using namespace std::chrono;
    waitFrom = steady_clock::now();
    const auto until = waitFrom + milliseconds(kWaitMs);
    for (;;) {
      const auto left = duration_cast<milliseconds>(until - steady_clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        timedOut = true;
        return -1;
      }
      break;
    }
    char buf[65536];
    ssize_t n;
    do {
      n = ::recv(fd, buf, sizeof buf, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) reset = true;
    if (n <= 0) return 0;
    got.append(buf, static_cast<std::size_t>(n));
    return 1;
  }
  // The next whole message after `from`, or a Bad/NeedMore frame at the end of the stream.
  Frame next(std::size_t& from) {
    for (;;) {
      Frame f = SplitMessage(std::string_view(got).substr(from), 1u << 20);
      if (f.status == Frame::Status::Ok) {
        from += f.consumed;
        return f;
      }
      if (f.status == Frame::Status::Bad || readSome() <= 0) return f;
    }
  }
};

std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
std::string message(char type, std::string_view body) {
  return std::string(1, type) + be32(static_cast<std::uint32_t>(body.size() + 4)) + std::string(body);
}
std::uint32_t authCode(const Frame& f) {
  if (f.type != 'R' || f.body.size() < 4) return ~0u;
  auto u = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(f.body[i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

// A valid login answered otherwise is a finding; say what came.
[[noreturn]] void unexpected(const Client& c, const char* step, const Frame& f) {
  if (c.timedOut) explainStall(c.waitFrom);
  std::fprintf(stderr, "login, %s: status %d type '%c' body \"%.*s\" error \"%s\"\n", step, static_cast<int>(f.status),
               f.type ? f.type : '?', static_cast<int>(std::min<std::size_t>(f.body.size(), 200)), f.body.data(),
               f.error.c_str());
  std::abort();
}

// A whole login; false when the server refused it (the conversation is then over).
bool login(Client& c, std::size_t& at, std::string_view db) {
  std::string params = "user\0fuzz\0database\0"s + std::string(db) + "\0\0"s;
  std::string startup = be32(static_cast<std::uint32_t>(8 + params.size())) + be32(196608) + params;
  if (!c.send(startup)) std::abort();
  Frame f = c.next(at);
  if (authCode(f) != 10) unexpected(c, "AuthenticationSASL", f);
  ScramClient scram("pw", "clientnonce");
  std::string first = scram.ClientFirst();
  if (!c.send(message('p', "SCRAM-SHA-256\0"s + be32(static_cast<std::uint32_t>(first.size())) + first))) std::abort();
  f = c.next(at);
  if (authCode(f) != 11) unexpected(c, "AuthenticationSASLContinue", f);
  auto final = scram.ClientFinal(f.body.substr(4));
  if (!final || !c.send(message('p', *final))) std::abort();
  for (;;) {
    f = c.next(at);
    if (f.status != Frame::Status::Ok) unexpected(c, "ReadyForQuery", f);
    if (f.type == 'E') return false;
    if (f.type == 'Z') return true;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World w;
  gWorld = &w;
  if (size == 0) return 0;
  const int mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);

  std::string out;
  if (mode & 2) {
    while (!rest.empty()) {
      char type = rest[0];
      std::size_t n = rest.size() > 1 ? static_cast<unsigned char>(rest[1]) : 0;
      rest.remove_prefix(std::min<std::size_t>(2, rest.size()));
      n = std::min(n, rest.size());
      out += message(type, rest.substr(0, n));
      rest.remove_prefix(n);
    }
  } else {
    out = std::string(rest);
  }

  {
    Client c(w.port);
    std::size_t at = 0;
    bool in = (mode & 1) ? login(c, at, (mode & 4) ? "missing" : "fuzz") : true;
    if (in) {
      c.send(out);
      ::shutdown(c.fd, SHUT_WR);
      int r;
      while ((r = c.readSome()) > 0) {
      }
      // The client is done and said so: the server must not keep it waiting.
      if (r < 0) {
        std::fprintf(stderr, "server neither answered nor closed within %d ms\n", kWaitMs);
        explainStall(c.waitFrom);
        __builtin_trap();
      }
      // What the server said is a sequence of whole messages, after a one-byte 'N' answer
      // to each SSLRequest or GSSENCRequest that came before anything else. (A server that
      // closes with input unread resets the connection, which can drop what it sent last.)
      std::size_t i = c.reset ? c.got.size() : at;
      bool started = at > 0;
      while (i < c.got.size()) {
        Frame f = SplitMessage(std::string_view(c.got).substr(i), 1u << 20);
        if (f.status == Frame::Status::Ok) {
          i += f.consumed;
          started = true;
        } else if (!started && c.got[i] == 'N') {
          ++i;
        } else {
          std::fprintf(stderr, "malformed server output at byte %zu of %zu\n", i, c.got.size());
          __builtin_trap();
        }
      }
    }
  }
  // The connection is gone on the server's side too, soon.
  for (int i = 0; w.server->ConnectionCount() != 0; ++i) {
    if (i == kWaitMs) {
      std::fprintf(stderr, "the server still holds a connection %d ms after the client left\n", kWaitMs);
      __builtin_trap();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return 0;
}
