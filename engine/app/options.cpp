/*
 * Turns command-line arguments into checked settings, and the password source they name into the
 * password itself. ParseOptions fills an Options in one pass and checks combinations only
 * afterwards, so flags may come in any order and a repeated flag keeps its last value. It opens no
 * file and reads no environment variable; LoadPassword does that later from the finished Options.
 * SplitHostPort serves both as a syntax check during parsing and as the splitter when the address
 * is resolved. Failures come back as error results, leaving the printing and the exit status to
 * the caller.
 */
#include "engine/app/options.hpp"

#include "base/format.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace ravo::engine::app {

const char* const kUsage =
    "usage: ravo-db (--data DIR | --backend postgres --pg CONNINFO) --user NAME\n"
    "               (--password-file FILE | --password-env VAR) [--backend sqlite|postgres]\n"
    "               [--listen HOST:PORT] [--tls-cert FILE --tls-key FILE] [--port-file FILE]\n"
    "               [--log-level debug|info|warn|error] [--io-threads N] [--workers N]\n"
    "               [--stop-grace SECONDS]\n";

namespace {

// The whole text must be digits: "8x" stops short of the end, and "", "-1" and "+8" do not parse.
// Because 0 is refused, the 0 that means "choose for me" in ioThreads and workers can only come
// from leaving the flag out.
base::Result<unsigned> parseCount(const std::string& flag, const std::string& v) {
  unsigned n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n == 0 || n > 4096)
    return base::Errorf("%s: want a number from 1 to 4096, got %q", flag, v);
  return n;
}

}  // namespace

base::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string flag = args[i];
    std::string value;
    bool hasValue = false;
    // Splits at the first '=' only, so "--pg=host=h dbname=x" gives the flag "--pg" and the value
    // "host=h dbname=x".
    if (auto eq = flag.find('='); flag.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
      hasValue = true;
    }
    if (flag == "--help" || flag == "-h") {
      o.help = true;
      continue;
    }
    if (flag == "--version") {
      o.version = true;
      continue;
    }
    // Past this chain exactly one of the two pointers is set, since an unknown flag returns.
    std::string* dst = nullptr;
    unsigned* count = nullptr;
    if (flag == "--listen") dst = &o.listen;
    else if (flag == "--data") dst = &o.dataDir;
    else if (flag == "--backend") dst = &o.backend;
    else if (flag == "--pg") dst = &o.pg;
    else if (flag == "--user") dst = &o.user;
    else if (flag == "--password-file") dst = &o.passwordFile;
    else if (flag == "--password-env") dst = &o.passwordEnv;
    else if (flag == "--tls-cert") dst = &o.tlsCert;
    else if (flag == "--tls-key") dst = &o.tlsKey;
    else if (flag == "--port-file") dst = &o.portFile;
    else if (flag == "--log-level") dst = &o.logLevel;
    else if (flag == "--io-threads") count = &o.ioThreads;
    else if (flag == "--workers") count = &o.workers;
    else if (flag == "--stop-grace") count = &o.stopGrace;
    else return base::Errorf("unknown flag %q", flag);
    // hasValue is separate from value being empty, so "--data=" means an empty value and does not
    // swallow the next argument.
    if (!hasValue) {
      if (i + 1 >= args.size()) return base::Errorf("%s needs a value", flag);
      value = args[++i];
    }
    if (dst != nullptr) {
      *dst = value;
    } else {
      RAVO_TRY_ASSIGN(*count, parseCount(flag, value));
    }
  }
  // Comes before the checks below so that --help works without the required flags. A bad flag
  // beside it has already been refused in the loop.
  if (o.help || o.version) return o;
  if (o.backend != "sqlite" && o.backend != "postgres")
    return base::Errorf("--backend: want sqlite or postgres, got %q", o.backend);
  if (o.backend == "sqlite" && o.dataDir.empty()) return base::Error("--data DIR is required");
  // sqlite is the default, so a --pg given without any --backend is refused here rather than
  // ignored.
  if (o.backend == "sqlite" && !o.pg.empty()) return base::Error("--pg goes with --backend postgres");
  if (o.backend == "postgres" && o.pg.empty()) return base::Error("--backend postgres needs --pg CONNINFO");
  if (o.backend == "postgres" && !o.dataDir.empty())
    return base::Error("--data is the SQLite backend's: --backend postgres keeps its data in PostgreSQL");
  if (o.user.empty()) return base::Error("--user NAME is required");
  if (o.tlsCert.empty() != o.tlsKey.empty()) return base::Error("--tls-cert and --tls-key go together");
  if (o.logLevel != "debug" && o.logLevel != "info" && o.logLevel != "warn" && o.logLevel != "error")
    return base::Errorf("--log-level: want debug, info, warn or error, got %q", o.logLevel);
  // Only the verdict is used; the pieces are split again when the server resolves the address.
  RAVO_TRY(SplitHostPort(o.listen));
  return o;
}

base::Result<std::string> LoadPassword(const Options& o) {
  if (!o.passwordFile.empty() && !o.passwordEnv.empty())
    return base::Error("give either --password-file or --password-env, not both");
  std::string pw;
  if (!o.passwordFile.empty()) {
    std::ifstream f(o.passwordFile, std::ios::binary);
    if (!f) return base::Errorf("cannot read password file %q", o.passwordFile);
    std::stringstream ss;
    // An empty file leaves ss empty, which the check after the trimming reports.
    ss << f.rdbuf();
    pw = ss.str();
    while (!pw.empty() && (pw.back() == '\n' || pw.back() == '\r')) pw.pop_back();
    if (pw.empty()) return base::Errorf("password file %q is empty", o.passwordFile);
  } else if (!o.passwordEnv.empty()) {
    // Unlike the file's contents, the variable's value is taken exactly as it is, line breaks
    // included.
    const char* v = std::getenv(o.passwordEnv.c_str());
    if (v == nullptr || *v == '\0') return base::Errorf("environment variable %q holds no password", o.passwordEnv);
    pw = v;
  } else {
    return base::Error("no password configured: ravo-db has no built-in password; give --password-file FILE or --password-env VAR");
  }
  // Clients normalise a password (SASLprep) before SCRAM and this server does not, so a
  // password outside ASCII may be one the server's verifier never matches (libpq turns a
  // decomposed "é" into the composed one). ASCII is the same on both sides.
  for (unsigned char c : pw) {
    if (c >= 0x80) {
      return base::Error(
          "the password holds characters outside ASCII: clients normalise such passwords (SASLprep) before "
          "logging in, so logins could fail; choose a password of ASCII characters only");
    }
  }
  // The tag says outright that the string is the value, as an Error can be built from text too.
  return base::Result<std::string>(boost::system::in_place_value, std::move(pw));
}

base::Result<std::pair<std::string, unsigned short>> SplitHostPort(const std::string& addr) {
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    // For "[::1]:0" close is 4, so the host is the 3 characters from index 1, "::1", and the port
    // starts at index 6.
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return base::Errorf("listen address %q: want HOST:PORT", addr);
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    auto colon = addr.rfind(':');
    // More than one colon means an IPv6 address without brackets, such as "::1:5432", where the
    // end of the address is ambiguous.
    if (colon == std::string::npos || addr.find(':') != colon) return base::Errorf("listen address %q: want HOST:PORT", addr);
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  // Parsed into a wider type, so 99999 reaches the range check and the cast below loses nothing.
  // Port 0 passes.
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size() || p > 65535)
    return base::Errorf("listen address %q: want HOST:PORT", addr);
  return std::pair<std::string, unsigned short>{host, static_cast<unsigned short>(p)};
}

}  // namespace ravo::engine::app
