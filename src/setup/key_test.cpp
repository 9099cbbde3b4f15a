/*
 * Covers the setup key from generation to storage. The SetupKey tests call the key functions
 * directly with literal tokens and requests. The KeyFile tests go through Server::EnsureToken and
 * look at what it leaves on disk, each in a temporary directory of its own. In them EnsureToken
 * yields a pair: the key, and whether it was newly generated.
 */
#include "setup/key.hpp"
#include "setup/setup.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace ravo::setup {
namespace {

namespace fs = std::filesystem;

// The dashes stand at indexes 3 and 7 of the 12 characters, because the second one follows three
// letters and the first dash.
TEST(SetupKey, GeneratedKeysHaveTheGroupedCrockfordForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto k = genToken();
    ASSERT_TRUE(k);
    // Fatal, since the fixed indexes and substr calls below need the full length.
    ASSERT_EQ(k->size(), 12u) << *k;
    EXPECT_EQ((*k)[3], '-');
    EXPECT_EQ((*k)[7], '-');
    for (std::size_t j = 0; j < k->size(); ++j) {
      if (j == 3 || j == 7) continue;
      EXPECT_NE(kKeyAlphabet.find((*k)[j]), std::string_view::npos) << *k;
    }
    // Generated keys hold no I, L or O, so normalising may only drop the dashes: "7QH-M2C-9XKA"
    // becomes "7QHM2C9XKA".
    EXPECT_EQ(normalizeKey(*k), k->substr(0, 3) + k->substr(4, 3) + k->substr(8));
    seen.insert(*k);
  }
  EXPECT_EQ(seen.size(), 200u);  // 50 bits each: a repeat means the randomness is broken
}

// Case and separators may differ, but the number of letters and digits may not: one too few or too
// many fails just as a changed one does.
TEST(SetupKey, NormalisedComparison) {
  const std::string token = "7QH-M2C-9XKA";
  struct Case {
    const char* provided;
    bool ok;
  } cases[] = {
      {"7QH-M2C-9XKA", true},
      {"7qh m2c 9xka", true},     // lower case, spaces for dashes
      {"7QHM2C9XKA", true},       // no separators
      {"\t7qh-m2c-9xka ", true},  // surrounding white space
      {"7QH-M2C-9XKB", false},    // one character changed
      {"7QH-M2C-9XK", false},     // one short
      {"7QH-M2C-9XKAA", false},   // one long
      {"", false},
      {"---", false},  // nothing left after normalising
  };
  for (const auto& c : cases) EXPECT_EQ(keyMatches(token, c.provided), c.ok) << c.provided;
  // Letters that are not in the alphabet read as the digits they look like.
  EXPECT_TRUE(keyMatches("1Z0-000-0000", "lzo-OOO-oooo"));
  // Here a small "i" stands for 1 and spaces stand for the dashes.
  EXPECT_TRUE(keyMatches("1Z0-000-0000", "iz0 000 0000"));
  // A key file may hold a hand-written word; it compares by the same rule.
  EXPECT_TRUE(keyMatches("open sesame!", "OPEN-SESAME"));
  // No key configured: everything matches, even nothing.
  EXPECT_TRUE(keyMatches("", ""));
}

// The request values are in field order: peer address, X-Forwarded-For, query key, header key. The
// proxy rows use a loopback peer, so the forwarding header alone decides whether a key is needed.
// In "query wins over header" the right header key does not rescue a wrong query key.
TEST(SetupKey, Authorisation) {
  const std::string token = "7QH-M2C-9XKA";
  struct Case {
    const char* what;
    KeyRequest r;
    bool ok;
  } cases[] = {
      {"loopback v4", {"127.0.0.1:5000", "", "", ""}, true},
      {"loopback 127/8", {"127.8.9.10:5000", "", "", ""}, true},
      {"loopback v6", {"[::1]:5000", "", "", ""}, true},
      {"loopback mapped", {"[::ffff:127.0.0.1]:5000", "", "", ""}, true},
      {"loopback via proxy", {"127.0.0.1:5000", "203.0.113.9", "", ""}, false},
      {"loopback via proxy with key", {"127.0.0.1:5000", "203.0.113.9", "", "7qh m2c 9xka"}, true},
      {"network, no key", {"192.0.2.1:5000", "", "", ""}, false},
      {"network, header key", {"192.0.2.1:5000", "", "", "7QH-M2C-9XKA"}, true},
      {"network, query key", {"192.0.2.1:5000", "", "7QHM2C9XKA", ""}, true},
      {"query wins over header", {"192.0.2.1:5000", "", "WRONG", "7QH-M2C-9XKA"}, false},
      {"header used without query", {"192.0.2.1:5000", "", "", "WRONG"}, false},
      {"unspecified peer", {"", "", "", ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(authorizedBy(token, c.r), c.ok) << c.what;
  // With an empty token even a forwarded request from the network passes without a key.
  EXPECT_TRUE(authorizedBy("", {"192.0.2.1:5000", "x", "", ""}));
}

// Gives each test a fresh directory, so a key file left by one test cannot be picked up as the key
// by another.
class KeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ravo-setupkey-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real name afterwards. dir_ is
    // set only on success, which keeps TearDown from removing anything else.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file that cannot be opened reads as empty text, which differs from any expected key line.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static unsigned mode(const fs::path& p) {
    // Zeroed first, so a failed stat gives mode 0 and the permission checks fail rather than read
    // garbage.
    struct stat st{};
    ::stat(p.c_str(), &st);
    // Keeps the permission and special bits and drops the file type, so the result compares
    // directly with 0600.
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

// The "etc" directory does not exist beforehand, so its mode shows how EnsureToken creates it. The
// key file ends in a newline that is not part of the key.
TEST_F(KeyFile, NewKeyIsWrittenPrivatelyBesideTheConfigAndReusedLater) {
  Server s{(dir_ / "etc" / "ravo-murl.json").string(), "0.0.0.0:9080", "", nullptr};
  auto first = s.EnsureToken();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->second);
  EXPECT_EQ(s.Token, first->first);
  EXPECT_EQ(read(dir_ / "etc" / "setup-token"), first->first + "\n");
  EXPECT_EQ(mode(dir_ / "etc" / "setup-token"), 0600u);
  EXPECT_EQ(mode(dir_ / "etc"), 0750u);

  // A second Server with the same paths stands for a restart: it has to find the key on disk and
  // report it as not new.
  Server again{s.ConfigPath, s.Listen, "", nullptr};
  auto second = again.EnsureToken();
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->second);
  EXPECT_EQ(second->first, first->first);
}

TEST_F(KeyFile, ExistingContentIsTheKeyUnlessBlank) {
  struct Case {
    const char* content;
    bool generated;
    const char* key;  // expected when not generated
  } cases[] = {
      {"  open sesame \n", false, "open sesame"},
      {"", true, ""},
      {" \t\n\n", true, ""},
  };
  for (const auto& c : cases) {
    // Opening truncates the file, so a key written for the previous row is gone. The temporary
    // stream closes at the end of the statement, before EnsureToken reads.
    std::ofstream(dir_ / "setup-token") << c.content;
    Server s{(dir_ / "ravo-murl.json").string(), "0.0.0.0:9080", "", nullptr};
    auto got = s.EnsureToken();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->second, c.generated) << c.content;
    // A generated key is random, so it is checked against the file instead of a fixed text.
    if (!c.generated) EXPECT_EQ(got->first, c.key);
    else EXPECT_EQ(read(dir_ / "setup-token"), got->first + "\n");
  }
}

TEST_F(KeyFile, UnwritableDirectoryKeepsTheKeyInMemory) {
  // A regular file where the directory should be: neither the directory nor the key file
  // can be created, yet the wizard still gets a key.
  std::ofstream(dir_ / "blocker") << "x";
  Server s{(dir_ / "blocker" / "ravo-murl.json").string(), "0.0.0.0:9080", "", nullptr};
  auto got = s.EnsureToken();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->second);
  // Twelve characters is the grouped form of genToken, so a full key is made even though it cannot
  // be stored.
  EXPECT_EQ(got->first.size(), 12u);
  EXPECT_EQ(s.Token, got->first);
}

TEST(SetupKey, TokenPathSitsBesideTheConfig) {
  EXPECT_EQ(tokenPath("ravo-murl.json"), "setup-token");
  EXPECT_EQ(tokenPath("/etc/ravo/murl.json"), "/etc/ravo/setup-token");
  EXPECT_EQ(tokenPath("run/ravo-murl.json"), "run/setup-token");
}

}  // namespace
}  // namespace ravo::setup
