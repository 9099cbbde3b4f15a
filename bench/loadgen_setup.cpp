// Prepares a fresh engine for the load generator: installs the registry, creates the topic
// and an all-vhosts bearer token, and writes the configuration file ravo-murl starts from.
// Prints the token on standard output.
//
//   loadgen_setup --engine 127.0.0.1:5433 --user ravo --password-file pw --config murl.json
//                 --listen 127.0.0.1:9080 --topic bench
#include "base/async.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "config/config.hpp"
#include "store/password.hpp"
#include "store/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <iostream>
#include <sstream>

using namespace ravo;
namespace asio = boost::asio;

namespace {

template <typename T>
T run(base::Runtime& rt, asio::awaitable<T> op) {
  return asio::co_spawn(rt.Strand(), std::move(op), asio::use_future).get();
}

int fail(const std::string& step, const base::Error& e) {
  std::cerr << "loadgen_setup: " << step << ": " << e.message() << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine, user = "ravo", passwordFile, configPath, listen = "127.0.0.1:9080", topic = "bench";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--engine") engine = v;
    else if (a == "--user") user = v;
    else if (a == "--password-file") passwordFile = v;
    else if (a == "--config") configPath = v;
    else if (a == "--listen") listen = v;
    else if (a == "--topic") topic = v;
    else {
      std::cerr << "unknown flag " << a << "\n";
      return 2;
    }
  }
  if (engine.empty() || passwordFile.empty() || configPath.empty()) {
    std::cerr << "usage: loadgen_setup --engine HOST:PORT --password-file FILE --config PATH [--user U] "
                 "[--listen ADDR] [--topic NAME]\n";
    return 2;
  }
  std::ifstream pf(passwordFile);
  std::stringstream ss;
  ss << pf.rdbuf();
  std::string pass = ss.str();
  while (!pass.empty() && (pass.back() == '\n' || pass.back() == '\r')) pass.pop_back();

  config::Config cfg;
  cfg.Listen = listen;
  cfg.Engine.Addr = engine;
  cfg.Engine.User = user;
  cfg.Engine.Pass = pass;
  cfg.Engine.DB = "main";
  cfg.LogLevel = "warn";

  base::Runtime rt(2);
  rt.Start();
  auto ctx = base::Ctx::Background().WithTimeout(std::chrono::seconds(60));
  // The console administrator is not used by the benchmark: a random password nobody keeps.
  auto secret = base::RandomBytes(18);
  if (!secret) return fail("random", secret.error());
  auto hash = store::HashPasswordBlocking(base::HexEncode(*secret));
  if (!hash) return fail("password hash", hash.error());
  if (auto r = run(rt, store::Install(ctx, "admin", *hash, {{"admin_username", "admin"}}, cfg.Engine)); !r) {
    return fail("install", r.error());
  }
  auto st = run(rt, store::Open(ctx, cfg.Engine));
  if (!st) return fail("open", st.error());
  if (auto r = run(rt, (*st)->CreateTopic(ctx, "main", topic, 0, "load generator")); !r) {
    return fail("create topic", r.error());
  }
  auto tok = run(rt, (*st)->CreateToken(ctx, "loadgen", true, {}));
  if (!tok) return fail("create token", tok.error());
  if (auto r = config::Save(configPath, cfg); !r) return fail("save config", r.error());
  std::cout << tok->Text << "\n";
  std::cout.flush();
  std::_Exit(0);
}
