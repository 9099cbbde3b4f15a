// Runs the real ravo-murl executable and checks exit statuses and what it writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// A RAVO_BUILD_DIR set in the environment wins over the compiled-in RAVO_MURL_BIN, so the same
// test program can be pointed at another build tree without rebuilding.
std::string binary() {
  if (const char* dir = std::getenv("RAVO_BUILD_DIR")) return std::string(dir) + "/src/app/ravo-murl";
  return RAVO_MURL_BIN;
}

// What one run left behind. A status of -1 means run() has not filled it in.
struct Proc {
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string, so a missing capture file shows up as a
// failed text check and not as an error here.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test gets a temporary directory of its own, which is also the child's working directory.
// Relative paths such as ravo-murl.json therefore resolve there, and no test sees another's
// configuration.
class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ravo-cli-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the template is a mutable
    // string and becomes dir_ only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces any earlier file of that name. The temporary stream is closed at the end of the
  // statement, so the content is written out before a following run() starts the child.
  void writeConfig(const std::string& content, const std::string& name = "ravo-murl.json") {
    std::ofstream(dir_ / name) << content;
  }

  // Runs the binary in the temporary directory (so the default config path lands there).
  Proc run(std::vector<std::string> args) {
    // Output is captured in files, not pipes: the parent reads only after waitpid, and a child
    // filling a pipe nobody drains would hang both.
    fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
    std::string bin = binary();
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child leaves through _exit on every failure, so it never returns into the test
      // framework or flushes buffers copied from the parent. 126 means the set-up failed, 127 that
      // execv did.
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0) ::_exit(126);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // argv points into bin and args, so both must stay alive and unchanged until execv, which
      // also needs the closing null pointer. Taking args by value gives the mutable characters
      // that char* requires.
      std::vector<char*> argv{bin.data()};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    Proc r;
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A child ended by a signal is reported the way a shell does it: signal 11 gives 128 + 11 =
    // 139, which none of the exit statuses expected below can match.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  fs::path dir_;
};

// A final newline adds no empty entry: "a\n" gives one line and "" gives none. The check for
// exactly one log record relies on this.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

TEST_F(Cli, HelpExitsZeroWithBothFlags) {
  for (const char* h : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(h);
    auto r = run({h});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.err, "-config string")) << r.err;
    EXPECT_TRUE(contains(r.err, "config file path (default \"ravo-murl.json\")")) << r.err;
    EXPECT_TRUE(contains(r.err, "-listen string")) << r.err;
    EXPECT_TRUE(contains(r.err, "install-wizard listen (used only when no config exists) (default \"0.0.0.0:9080\")"))
        << r.err;
  }
}

// The reason must be the very first line of standard error, with the usage text somewhere after it
// and nothing on standard output.
TEST_F(Cli, BadFlagsExitTwoWithUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* first;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto r = run(c.args);
    EXPECT_EQ(r.status, 2);
    auto ls = lines(r.err);
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(ls[0], c.first);
    EXPECT_TRUE(contains(r.err, "Usage of ravo-murl:"));
    EXPECT_TRUE(r.out.empty());
  }
}

// Console mode start-up failures: exactly one error record "config" carrying the reason.
TEST_F(Cli, ConsoleConfigFailures) {
  // The rows also fix the order of validation: with both addresses empty the engine is reported,
  // so the "empty listen" row has to supply an engine address to reach the listen check. The bad
  // JSON row matches only the prefix, leaving the parser's own wording open.
  struct Case {
    const char* name;
    std::string json;
    std::string err;  // the err attribute's text, as it appears quoted in the record
  } cases[] = {
      {"empty object", "{}", R"(err="engine.addr is required: everything durable lives in ravo-db")"},
      {"both empty reports the engine first", R"({"listen":"","engine":{"addr":""}})",
       R"(err="engine.addr is required: everything durable lives in ravo-db")"},
      {"empty listen", R"({"engine":{"addr":"x"},"listen":""})", R"(err="listen is required")"},
      {"bad JSON", R"({"engine":)", R"(err="config ravo-murl.json: )"},
      {"wrong type", R"({"engine":{"tls":"yes"}})", R"(err="config ravo-murl.json: cannot decode string into engine.tls)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeConfig(c.json);
    auto r = run({});
    EXPECT_EQ(r.status, 1);
    auto ls = lines(r.err);
    // ASSERT stops the test here, since ls[0] below would be out of range on empty output.
    ASSERT_EQ(ls.size(), 1u) << r.err;
    EXPECT_TRUE(contains(ls[0], "level=ERROR msg=config ")) << ls[0];
    EXPECT_TRUE(contains(ls[0], c.err)) << ls[0];
  }
}

TEST_F(Cli, SubcommandWithoutEngine) {
  const std::string noEngine = "no engine configured in %s — run the broker with no arguments to install first\n";
  // Puts the path into the two characters of "%s". The message is expected to show the path just
  // as it was given, not made absolute.
  auto expect = [&](const std::string& path) {
    std::string s = noEngine;
    return s.replace(s.find("%s"), 2, path);
  };
  // No configuration file at all: the wizard never starts for a subcommand.
  auto r = run({"migrate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, expect("ravo-murl.json"));
  EXPECT_FALSE(fs::exists(dir_ / "setup-token"));

  // The engine check comes before the word is looked at.
  writeConfig("{}", "c.json");
  r = run({"-config", "c.json", "no-such-word"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, expect("c.json"));

  // A flag after the word belongs to the subcommand.
  r = run({"create-token", "-config", "c.json"});
  // The default path in the message shows that the second -config was not parsed as a flag,
  // although c.json exists.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, expect("ravo-murl.json"));
  EXPECT_TRUE(r.out.empty());
}

TEST_F(Cli, SubcommandConfigErrorsAndUnknownWord) {
  writeConfig("[1]");
  auto r = run({"migrate"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "level=ERROR msg=config err=\"config ravo-murl.json: ")) << r.err;

  // Any engine address gets past the "no engine" check, so the unknown word itself is now
  // reported, with status 2 instead of 1.
  writeConfig(R"({"engine":{"addr":"127.0.0.1:1"}})");
  r = run({"frob", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "unknown command \"frob\" (want: migrate, reset-password <username>, create-token <name> [vhosts|*])\n");
}

TEST_F(Cli, MissingConfigChoosesTheInstallWizard) {
  // A listen address already taken ends the wizard right after its banner.
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves the port at 0, so the kernel picks a free one; getsockname reads it
  // back for the -listen argument. The socket stays open until the child has exited, which keeps
  // the address taken.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string listen = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto r = run({"-listen", listen});
  ::close(taken);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.err, "\n  ravo-murl — no config at ravo-murl.json, running the install wizard\n"
                              "  open http://" + listen + "\n"
                              "  the wizard provisions the anchor vhost in ravo-db, writes the config, and starts "
                              "the console\n\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "msg=\"install wizard\" err=")) << r.err;
  EXPECT_FALSE(fs::exists(dir_ / "ravo-murl.json"));
  EXPECT_FALSE(fs::exists(dir_ / "setup-token"));  // loopback: no key
}

}  // namespace
