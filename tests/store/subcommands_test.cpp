// The maintenance commands, run as an operator runs them: the real ravo-murl binary with a
// configuration file, against a ravo-db installed through the store.
#include "tests/store/store_fixture.hpp"

#include "app/console_store.hpp"
#include "store/password.hpp"
#include "tests/support/process.hpp"

#include "base/encoding.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace ravo::storetest {
namespace {

namespace fs = std::filesystem;

// Splits text into the part between head and tail; nullopt when text has another shape.
std::optional<std::string> between(const std::string& text, const std::string& head, const std::string& tail) {
  // Requiring room for both ends keeps head and tail from matching the same characters: with head
  // "ab" and tail "bc", the text "abc" would pass both compares, but its 3 characters are fewer
  // than 4. It also keeps the size subtractions below from wrapping around.
  if (text.size() < head.size() + tail.size()) return std::nullopt;
  if (text.compare(0, head.size(), head) != 0) return std::nullopt;
  if (text.compare(text.size() - tail.size(), tail.size(), tail) != 0) return std::nullopt;
  return text.substr(head.size(), text.size() - head.size() - tail.size());
}

// With RAVO_BUILD_DIR unset the path is relative, so the tests then have to run from the build
// directory.
std::string murlBinary() {
  const char* dir = std::getenv("RAVO_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/src/app/ravo-murl";
}

// Gives each test its own temporary directory for configuration files and runs the binary as a
// separate process. The tests can therefore judge exit code, standard output and standard error
// apart, and then look at the rows the command left in the database.
class Subcommands : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked again
    // here. dir_ then stays empty.
    if (IsSkipped()) return;
    std::string tmpl = (fs::temp_directory_path() / "ravo-subcmd-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and tmpl holds the real
    // name only after the call.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // googletest runs TearDown even when SetUp skipped or failed; an empty dir_ means there is
    // nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A configuration file naming the engine and anchor db.
  std::string writeConfig(const std::string& db) {
    config::Config c;
    c.Engine = engineFor(db);
    std::string path = (dir_ / (db + ".json")).string();
    EXPECT_TRUE(config::Save(path, c));
    return path;
  }

  // Callers pass only the arguments; the binary's path is put in front. A non-zero exit is no
  // failure here but a result for the caller to judge. Only a process that could not be run fails
  // the test, and the caller then gets a default output.
  testsupport::ProcessOutput murl(std::vector<std::string> args) {
    args.insert(args.begin(), murlBinary());
    auto r = testsupport::RunProcess(args);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : testsupport::ProcessOutput{};
  }

  fs::path dir_;
};

TEST_F(Subcommands, CreateTokenPrintsItOnceAndStoresADigest) {
  installAndOpen("c_token")->Close();
  auto cfg = writeConfig("c_token");
  // The vhost list has a space and an empty item on purpose. The output must show it cleaned up as
  // "a, b, c", while the table keeps it joined without spaces as "a,b,c".
  auto r = murl({"-config", cfg, "create-token", "ci", "a, b,,c"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Because between matches both ends exactly, this also pins down everything else the command
  // prints on standard output.
  auto token = between(r.out, "\nToken \"ci\" (access: a, b, c):\n\n  ",
                       "\n\nThis is the only time it is shown; the server stores a digest.\n");
  ASSERT_TRUE(token) << r.out;
  // 6 characters of prefix plus 64 hex digits, the length of 32 bytes in hex.
  ASSERT_EQ(token->size(), 70u);
  EXPECT_EQ(token->substr(0, 6), "murlt_");
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef", 6), std::string::npos);
  auto stored = rows("c_token", "SELECT name, digest, vhosts FROM r_m_tokens");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(std::get<std::string>(stored[0][1]), store::DigestOf(*token));
  EXPECT_EQ(std::get<std::string>(stored[0][2]), "a,b,c");
  // No column may contain the token. The search leaves out the prefix, so a copy stored without
  // "murlt_" would be found too.
  for (const auto& cell : stored[0]) {
    EXPECT_EQ(std::get<std::string>(cell).find(token->substr(6)), std::string::npos);
  }

  // Leaving the vhost list out and passing "*" must both give access to all vhosts.
  r = murl({"-config", cfg, "create-token", "all1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("(access: all vhosts)"), std::string::npos);
  r = murl({"-config", cfg, "create-token", "all2", "*"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("(access: all vhosts)"), std::string::npos);

  // Failures print nothing on standard output and log the word.
  r = murl({"-config", cfg, "create-token", "ci"});
  // The name "ci" was taken by the first call of this test, so this one is a duplicate.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("create-token"), std::string::npos);
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  r = murl({"-config", cfg, "create-token"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("usage: ravo-murl -config <file> create-token <name> [vhost,vhost|*]"), std::string::npos)
      << r.err;
}

// All calls share one database, so each case needs a topic name of its own. "orders" from the
// first call is used again at the end to provoke the duplicate error.
TEST_F(Subcommands, CreateTopic) {
  installAndOpen("c_topic")->Close();
  auto cfg = writeConfig("c_topic");
  auto r = murl({"-config", cfg, "create-topic", "main", "orders", "30"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "topic main/orders ready (table q_orders, retention 30 d, sync on)\n");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // The retention argument is read leniently. A missing, non-numeric or negative value falls back
  // to 3 days, and leading digits count even with text after them, so "10abc" gives 10.
  const Case cases[] = {
      {{"plain"}, "retention 3 d"},
      {{"letters", "x"}, "retention 3 d"},
      {{"digits", "10abc"}, "retention 10 d"},
      {{"negative", "-4"}, "retention 3 d"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-config", cfg, "create-topic", "main"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    r = murl(args);
    ASSERT_EQ(r.exitCode, 0) << c.args[0] << ": " << r.err;
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
  }
  r = murl({"-config", cfg, "create-topic", "main", "orders"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
  r = murl({"-config", cfg, "create-topic", "main"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("usage: ravo-murl -config <file> create-topic <vhost> <name> [retention-days]"),
            std::string::npos);
}

TEST_F(Subcommands, ResetPasswordOfATrimmedName) {
  installAndOpen("c_reset")->Close();
  auto cfg = writeConfig("c_reset");
  auto r = murl({"-config", cfg, "reset-password", "  admin  "});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The heading must name "admin" without the spaces that were passed, which shows that the
  // trimmed name is the one looked up and printed.
  auto password = between(r.out, "\nNew password for admin:\n\n  ",
                          "\n\nIt is active now; open sessions stay open.\n");
  ASSERT_TRUE(password) << r.out;
  ASSERT_EQ(password->size(), 16u);
  // The alphabet leaves out the look-alikes i, l, o, I, L, O, 0 and 1, which leaves 23 + 23 + 8 =
  // 54 characters.
  EXPECT_EQ(password->find_first_not_of("abcdefghjkmnpqrstuvwxyzABCDEFGHJKMNPQRSTUVWXYZ23456789"), std::string::npos);
  auto users = rows("c_reset", "SELECT username, hash FROM r_m_users");
  ASSERT_EQ(users.size(), 1u);
  // The stored hash is checked by verifying the printed password against it, so the test does not
  // depend on the hash format.
  EXPECT_TRUE(store::checkPasswordBlocking(std::get<std::string>(users[0][1]), *password));
  EXPECT_FALSE(store::checkPasswordBlocking(std::get<std::string>(users[0][1]), "admin-password"));

  r = murl({"-config", cfg, "reset-password", "ghost"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("no console account uses the username"), std::string::npos) << r.err;
  // A name of spaces alone is trimmed to nothing and counts as missing, so it gives the usage line
  // and not the unknown account message.
  r = murl({"-config", cfg, "reset-password", "   "});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("usage: ravo-murl -config <file> reset-password <username>"), std::string::npos);
}

TEST_F(Subcommands, MigrateOnACurrentAnchor) {
  installAndOpen("c_migrate")->Close();
  auto cfg = writeConfig("c_migrate");
  // The table list is taken before and after, to show that migrate neither adds nor drops a table
  // when the schema is current.
  auto before = rows("c_migrate", "SHOW TABLES");
  auto r = murl({"-config", cfg, "migrate"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.err.find("anchor schema is up to date"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(rows("c_migrate", "SHOW TABLES"), before);
}

TEST_F(Subcommands, NotInstalledAndUnknownWords) {
  // The database is created but nothing is installed in it, so the command fails on the missing
  // install and not on a missing database.
  auto maint = raw(engine_->user());
  ASSERT_TRUE(maint);
  ASSERT_TRUE(run(maint->Exec(ctx_, "CREATE DATABASE c_bare")));
  maint->Close();
  auto cfg = writeConfig("c_bare");
  auto r = murl({"-config", cfg, "create-token", "ci"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("store: engine database is not an installed ravo-murl anchor"), std::string::npos) << r.err;

  // Exit code 2 sets an unknown word apart from a known command that fails with 1. The word is
  // reported even though this database has no install.
  r = murl({"-config", cfg, "frobnicate"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "unknown command \"frobnicate\" (want: migrate, reset-password <username>, create-token <name> "
            "[vhosts|*])\n");

  // Console mode explains an anchor without a completed install.
  r = murl({"-config", cfg});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "\n  ravo-murl — the engine database \"c_bare\" carries no completed install.\n\n"
                   "  Either finish the install wizard (remove " + cfg + " and restart), or point\n"
                   "  the config at the right engine/database and use the wizard's\n"
                   "  reconnect path.\n\n");
}

// The missing configuration is noticed before the word is looked at, so even "frobnicate" exits
// with 1 here and not 2. The arguments "x" and "y" cover what each known command requires, so no
// usage error can get in the way.
TEST_F(Subcommands, WithoutAConfigurationEveryWordPointsAtTheInstall) {
  std::string missing = (dir_ / "absent.json").string();
  for (const char* word : {"migrate", "create-token", "create-topic", "reset-password", "frobnicate"}) {
    auto r = murl({"-config", missing, word, "x", "y"});
    EXPECT_EQ(r.exitCode, 1) << word;
    EXPECT_EQ(r.err, "no engine configured in " + missing +
                         " — run the broker with no arguments to install first\n")
        << word;
    EXPECT_EQ(r.out, "");
  }
}

// The console's session secret is made once and then reused by every start.
TEST_F(Subcommands, SessionSecretIsCreatedOnceAndReused) {
  // The store stays open because this test calls ensureSessionSecret in its own process and does
  // not run the binary.
  auto st = installAndOpen("c_secret");
  ASSERT_TRUE(st);
  auto first = run(app::ensureSessionSecret(ctx_, *st));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 32u);
  auto stored = run(st->GetSetting(ctx_, "session_secret"));
  ASSERT_TRUE(stored);
  // 32 bytes make 11 base64 groups of 4 characters, the last one padded: 44.
  EXPECT_EQ(stored->size(), 44u);
  EXPECT_EQ(base::Base64Encode(*first), *stored);
  auto second = run(app::ensureSessionSecret(ctx_, *st));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // A stored secret of another decodable length is used as it is; an undecodable one fails.
  ASSERT_TRUE(run(st->SetSetting(ctx_, "session_secret", base::Base64Encode("short"))));
  EXPECT_EQ(run(app::ensureSessionSecret(ctx_, *st)).value(), "short");
  ASSERT_TRUE(run(st->SetSetting(ctx_, "session_secret", "not base64!")));
  // The space and "!" are outside the base64 alphabet. The call must return an error and not a
  // freshly made secret.
  EXPECT_FALSE(run(app::ensureSessionSecret(ctx_, *st)));
  st->Close();
}

}  // namespace
}  // namespace ravo::storetest
