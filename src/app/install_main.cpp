// ravo-murl-install: provisions a deployment from the shell, for machines set up by script
// (scripts/run, the load-generator bench) rather than through the browser wizard. It
// installs the registry in the engine's anchor database with a generated administrator
// password, writes the configuration file, and prints the password once.
//
//   ravo-murl-install -config F -engine HOST:PORT -engine-user U -engine-password-file P
//                     [-db main] [-listen 127.0.0.1:9080] [-admin admin]
//
// An existing configuration file is left alone (exit 0), so the command can run before every
// start. Exit status 1 on any failure, 2 on bad flags.
#include "app/admin_commands.hpp"
#include "app/blocking.hpp"
#include "app/flags.hpp"
#include "base/log.hpp"
#include "config/config.hpp"
#include "store/password.hpp"
#include "store/store.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using namespace ravo;

int fail(const std::string& step, const base::Error& err) {
  base::DefaultLogger()->Error(step, {{"err", err}});
  return 1;
}

std::string readSecretFile(const std::string& path, bool& ok) {
  std::ifstream in(path);
  ok = static_cast<bool>(in);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath, engineAddr, engineUser, passwordFile, db, listen, admin;
  app::FlagSet flags("ravo-murl-install");
  flags.String("config", "ravo-murl.json", "config file path to write", &configPath);
  flags.String("engine", "127.0.0.1:5432", "ravo-db address host:port", &engineAddr);
  flags.String("engine-user", "ravo", "ravo-db user", &engineUser);
  flags.String("engine-password-file", "", "file holding the ravo-db password", &passwordFile);
  flags.String("db", "main", "anchor database name", &db);
  flags.String("listen", "127.0.0.1:9080", "HTTP listen address written to the config", &listen);
  flags.String("admin", "admin", "console administrator username", &admin);
  std::vector<std::string> args(argv + 1, argv + argc);
  switch (flags.Parse(args)) {
    case app::FlagSet::Outcome::Ok: break;
    case app::FlagSet::Outcome::Help: std::cerr << flags.Usage(); return 0;
    case app::FlagSet::Outcome::Error: std::cerr << flags.Error() << "\n" << flags.Usage(); return 2;
  }

  if (std::filesystem::exists(configPath)) {
    std::cerr << "ravo-murl-install: " << configPath << " exists; nothing to do\n";
    return 0;
  }
  if (passwordFile.empty()) {
    std::cerr << "ravo-murl-install: -engine-password-file is required\n" << flags.Usage();
    return 2;
  }
  bool ok = false;
  config::Config cfg;
  cfg.Listen = listen;
  cfg.PublicURL = "http://" + listen;
  cfg.Engine = {engineAddr, engineUser, readSecretFile(passwordFile, ok), db, false};
  if (!ok) return fail("engine password", base::Error("cannot read " + passwordFile));

  auto password = app::genPassword();
  if (!password) return fail("password", password.error());
  auto hash = store::HashPasswordBlocking(*password);
  if (!hash) return fail("password", hash.error());

  base::Runtime rt(2);
  auto installed = app::runBlocking(
      rt, store::Install(base::Ctx::Background().WithTimeout(std::chrono::seconds(30)), admin, *hash, {}, cfg.Engine));
  if (!installed) return fail("install", installed.error());
  if (auto saved = config::Save(configPath, cfg); !saved) return fail("cannot write " + configPath, saved.error());

  std::printf("\nInstalled anchor database %s on %s; config written to %s.\n\n"
              "Console administrator %s, password:\n\n  %s\n\nThis is the only time it is shown.\n\n",
              db.c_str(), engineAddr.c_str(), configPath.c_str(), admin.c_str(), password->c_str());
  return 0;
}
