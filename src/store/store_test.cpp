// Unit tests of the store's pure parts: version gate, names, scopes, tokens, JSON forms
// and password hashing.
#include "store/password.hpp"
#include "store/store.hpp"

#include "base/async.hpp"
#include "base/json.hpp"

#include <boost/asio/use_future.hpp>
#include <boost/json/value_from.hpp>

#include <gtest/gtest.h>

namespace ravo::store {
namespace {

TEST(CheckEngineVersion, Gate) {
  struct Case {
    std::string version;
    bool ok;
  };
  const Case cases[] = {
      {"0.1.34", true},  {"0.2", true},      {"1.0.0", true},    {"0.1.34-rc1", true}, {"0.1.35.7", true},
      {"0.1.33", false}, {"0.0.99", false},  {"v1.0.0", false},  {"x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(static_cast<bool>(CheckEngineVersion(c.version)), c.ok);
  }
  // Both messages are compared in full, so a change of wording has to be made here too. An engine
  // that reports no version gets its own text, since there is no number to quote.
  EXPECT_EQ(CheckEngineVersion("0.1.33").error().message(),
            "this ravo-db engine is 0.1.33; RAVO Murl needs 0.1.34 or newer — upgrade ravo-db");
  EXPECT_EQ(CheckEngineVersion("").error().message(),
            "this ravo-db engine is too old: it does not report a version (pre-0.1.34) — upgrade ravo-db to 0.1.34 "
            "or newer");
}

TEST(Names, ValidName) {
  EXPECT_TRUE(ValidName("orders"));
  EXPECT_TRUE(ValidName("0rders_2"));
  // The length limit sits between these two lines: 58 characters pass and 59 fail.
  EXPECT_TRUE(ValidName(std::string(58, 'a')));
  EXPECT_FALSE(ValidName(std::string(59, 'a')));
  EXPECT_FALSE(ValidName(""));
  EXPECT_FALSE(ValidName("_x"));
  EXPECT_FALSE(ValidName("Orders"));
  EXPECT_FALSE(ValidName("a-b"));
  EXPECT_FALSE(ValidName("a'; DROP TABLE r_m_users; --"));
}

// The readable form is topic, "__", subscription, "__dlq". When that would be longer than a valid
// name, dlqName falls back to "dlq_" and 16 hex digits, 20 characters in all.
TEST(Names, DeadLetterNames) {
  EXPECT_EQ(dlqName("orders", "billing"), "orders__billing__dlq");
  // The readable form would take 40 + 2 + 20 + 5 = 67 characters, over the limit of 58, so this
  // pair forces the short form.
  std::string topic(40, 't'), sub(20, 's');
  std::string n = dlqName(topic, sub);
  ASSERT_EQ(n.size(), 20u);
  EXPECT_EQ(n.substr(0, 4), "dlq_");
  EXPECT_EQ(n.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_TRUE(ValidName(n));
  EXPECT_EQ(dlqName(topic, sub), n);  // stable
  // The hex part depends on the input, so two long pairs that differ by one character still get
  // different names.
  EXPECT_NE(dlqName(topic, sub + "x"), n);
  // The longest candidate that still fits keeps the readable form.
  EXPECT_EQ(dlqName(std::string(25, 'a'), std::string(26, 'b')),
            std::string(25, 'a') + "__" + std::string(26, 'b') + "__dlq");
  // With 25 and 26 characters the readable form is 25 + 2 + 26 + 5 = 58 and just fits; one more
  // makes 59 and switches to the hex form.
  EXPECT_EQ(dlqName(std::string(25, 'a'), std::string(27, 'b')).substr(0, 4), "dlq_");
}

// Each case is written with joinVhosts and read back with parseVhosts. Names may be dropped on the
// way, but a limited scope must not come back as all vhosts, which is why an empty list is stored
// as "," and "*" given as a name is discarded.
TEST(Scopes, RoundTrip) {
  struct Case {
    const char* name;
    bool all;
    std::vector<std::string> names;
    std::string stored;
    bool wantAll;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"all", true, {"a"}, "*", true, {}},
      {"list", false, {"a", "b"}, "a,b", false, {"a", "b"}},
      {"none stays none", false, {}, ",", false, {}},
      {"blank names dropped", false, {" ", ""}, ",", false, {}},
      {"star is not all", false, {"*"}, ",", false, {}},
      {"comma cannot split a name", false, {"a,b", "c"}, "c", false, {"c"}},
      {"trimmed", false, {" a "}, "a", false, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stored = joinVhosts(c.all, c.names);
    EXPECT_EQ(stored, c.stored);
    auto back = parseVhosts(stored);
    EXPECT_EQ(back.all, c.wantAll);
    EXPECT_EQ(back.names, c.want);
  }
  // Empty text reads as all vhosts, just like "*", so joinVhosts must not produce it for an empty
  // list.
  EXPECT_TRUE(parseVhosts("").all);
  EXPECT_TRUE(parseVhosts("*").all);
  // Reading trims too, so text that joinVhosts did not write still gives clean names: the blank
  // piece between the commas is skipped.
  auto s = parseVhosts(" a, ,b");
  EXPECT_FALSE(s.all);
  EXPECT_EQ(s.names, (std::vector<std::string>{"a", "b"}));
}

TEST(Tokens, MintAndDigest) {
  auto a = mintToken();
  auto b = mintToken();
  ASSERT_TRUE(a && b);
  // Six characters of prefix and 64 hex digits, two for each of the 32 random bytes, make 70.
  EXPECT_EQ(a->token.size(), 70u);
  EXPECT_EQ(a->token.substr(0, 6), "murlt_");
  EXPECT_EQ(a->token.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_NE(a->token, b->token);
  // The digest covers the whole text with its prefix, so a caller must hash a token exactly as it
  // was handed out.
  EXPECT_EQ(a->digest, DigestOf(a->token));
  // A known SHA-256 result pins the algorithm and the lowercase hex form; with another one,
  // digests already stored would no longer match their tokens.
  EXPECT_EQ(DigestOf("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(JSON, RecordsShowOnlyTheirPublicKeys) {
  // State, Owner and Fence get values on purpose: they are missing from the expected text below,
  // so the test fails if the conversion starts to show them. Comparing whole strings also fixes
  // the order of the keys.
  Sub s;
  s.Vhost = "main";
  s.Topic = "orders";
  s.Name = "billing";
  s.Epoch = 2;
  s.Cursor = 9;
  s.Created = 100;
  s.Filter = "a.*";
  s.State = "secret-state";
  s.Owner = "broker-1";
  s.Fence = 4;
  EXPECT_EQ(base::Marshal(boost::json::value_from(s)),
            R"({"vhost":"main","topic":"orders","name":"billing","epoch":2,"cursor":9,"created":100,"filter":"a.*"})");
  User u{"ann", "member", false, {}, 5};
  EXPECT_EQ(base::Marshal(boost::json::value_from(u)),
            R"({"username":"ann","role":"member","all_vhosts":false,"vhosts":[],"created":5})");
  Token t{"ci", true, {}, 6};
  EXPECT_EQ(base::Marshal(boost::json::value_from(t)), R"({"name":"ci","all_vhosts":true,"vhosts":[],"created":6})");
  // These records are filled by position, so reordering the fields of the struct changes what each
  // value here means.
  Topic tp{"main", "orders", "q_orders", 3, "d", 7, 1};
  EXPECT_EQ(base::Marshal(boost::json::value_from(tp)),
            R"({"vhost":"main","name":"orders","table":"q_orders","retention_days":3,"description":"d","created":7,"subscriptions":1})");
  Vhost v{"main", "main", 3, "anchor vhost", 8, 2, true};
  EXPECT_EQ(base::Marshal(boost::json::value_from(v)),
            R"({"name":"main","dbname":"main","retention_days":3,"description":"anchor vhost","created":8,"topics":2,"anchor":true})");
}

TEST(Password, HashAndCheck) {
  auto h = HashPasswordBlocking("correct horse");
  ASSERT_TRUE(h) << h.error().message();
  // A bcrypt hash is 60 characters long; its first seven name the variant 2a and the cost 10.
  EXPECT_EQ(h->size(), 60u);
  EXPECT_EQ(h->substr(0, 7), "$2a$10$");
  EXPECT_TRUE(checkPasswordBlocking(*h, "correct horse"));
  // Passwords are not trimmed, so a trailing space makes a different one.
  EXPECT_FALSE(checkPasswordBlocking(*h, "correct horse "));
  EXPECT_FALSE(checkPasswordBlocking(*h, ""));
  // Other "2" variants of the same hash verify too.
  for (char variant : {'b', 'y'}) {
    // Only the variant letter at index 2 changes; cost, salt and digest stay as they were.
    std::string other = *h;
    other[2] = variant;
    EXPECT_TRUE(checkPasswordBlocking(other, "correct horse")) << variant;
  }
  // Hashes of other crypt methods and garbage never verify.
  EXPECT_FALSE(checkPasswordBlocking("$1$abcdefgh$0123456789012345678901", "x"));
  EXPECT_FALSE(checkPasswordBlocking("*0", "x"));
  // An empty stored hash must not count as equal to an empty password.
  EXPECT_FALSE(checkPasswordBlocking("", ""));
  // Salts differ.
  auto h2 = HashPasswordBlocking("correct horse");
  ASSERT_TRUE(h2);
  // The same password gives a new text each time, so hashes can't be compared with each other;
  // checkPasswordBlocking has to do it.
  EXPECT_NE(*h, *h2);
}

TEST(Password, Limits) {
  EXPECT_EQ(HashPasswordBlocking("").error().message(), "password must not be empty");
  // Too long a password is refused with an error instead of being cut: 73 bytes fail here, 72 pass
  // below.
  EXPECT_EQ(HashPasswordBlocking(std::string(73, 'p')).error().message(), "bcrypt: password length exceeds 72 bytes");
  auto h = HashPasswordBlocking(std::string(72, 'p'));
  ASSERT_TRUE(h);
  EXPECT_TRUE(checkPasswordBlocking(*h, std::string(72, 'p')));
  // bcrypt reads 72 bytes; a longer text must not verify against them.
  EXPECT_FALSE(checkPasswordBlocking(*h, std::string(73, 'p')));
  // A NUL byte would cut the password short inside crypt.
  EXPECT_FALSE(HashPasswordBlocking(std::string("ab\0cd", 5)));
  auto hab = HashPasswordBlocking("ab");
  ASSERT_TRUE(hab);
  // The explicit length 5 keeps the NUL and "cd" in the string; without it the text would end at
  // "ab" and rightly match the hash.
  EXPECT_FALSE(checkPasswordBlocking(*hab, std::string("ab\0cd", 5)));
}

TEST(Password, CoroutineFormsResumeTheCaller) {
  base::Runtime rt(1);
  rt.Start();
  auto task = []() -> boost::asio::awaitable<bool> {
    auto h = co_await HashPassword("pw");
    if (!h) co_return false;
    bool good = co_await checkPassword(*h, "pw");
    bool bad = co_await checkPassword(*h, "pw2");
    auto empty = co_await HashPassword("");
    co_return good && !bad && !empty;
  };
  // get() blocks the test's thread until the coroutine has finished on the runtime's strand, and
  // it rethrows an exception that escapes from it.
  EXPECT_TRUE(boost::asio::co_spawn(rt.Strand(), task(), boost::asio::use_future).get());
}

}  // namespace
}  // namespace ravo::store
