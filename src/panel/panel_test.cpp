// Pure parts of the console: session cookies, request records, status mapping, scopes.
#include "base/encoding.hpp"
#include "panel/internal.hpp"
#include "store/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <pthread.h>
#include <memory>
#include <thread>

namespace ravo::panel {
namespace {

const std::string kSecret(32, 'k');
// Used both as the expiry written into cookies and as the clock that checks them; as a date it is
// 15 January 2027, 08:00:00 GMT.
constexpr std::int64_t kNow = 1'800'000'000;

std::string b64(std::string_view s) { return base::Base64URLEncode(s); }

// A cookie with a chosen payload, correctly signed.
std::string signedRaw(const std::string& payload) { return b64(payload) + "." + b64(sign(kSecret, payload)); }

TEST(Cookie, ValueIsUnpaddedPayloadDotSignature) {
  std::string v = cookieValue(kSecret, "alice", kNow);
  auto dot = v.find('.');
  ASSERT_NE(dot, std::string::npos);
  EXPECT_EQ(*base::Base64URLDecode(v.substr(0, dot)), "alice|1800000000");
  // A 32-byte signature is 256 bits; at 6 bits a character that takes 43 characters once padding
  // is left off.
  EXPECT_EQ(v.size() - dot - 1, 43u);
  EXPECT_EQ(v.find('='), std::string::npos);
}

TEST(Cookie, Validation) {
  std::string good = cookieValue(kSecret, "alice", kNow);
  auto dot = good.find('.');
  std::string sigAltered = good;
  // Picks whichever of the two letters differs from the present one, so the signature really
  // changes whatever it ended in.
  sigAltered.back() = sigAltered.back() == 'A' ? 'B' : 'A';
  // The last character of a 32-byte signature carries 2 unused bits; flipping only those
  // must be refused too.
  std::string lowBits = good;
  lowBits.back() = static_cast<char>(lowBits.back() ^ 1);
  // Keeps alice's signature under a new payload, which must fail because the signature covers the
  // user name.
  std::string otherUser = b64("mallory|1800000000") + good.substr(dot);
  struct Case {
    std::string name, value;
    std::int64_t now;
    // No value means the cookie is refused. That differs from an empty string, which is an
    // accepted cookie whose user name is empty.
    std::optional<std::string> user;
  };
  // The rows built with signedRaw carry a valid signature, so their refusal must come from reading
  // the payload. In "a|b|1800000000" the split at the first bar leaves "b|1800000000" as the
  // expiry, which is not a number. An expiry equal to the current second still counts as valid.
  std::vector<Case> cases = {
      {"valid", good, kNow - 100, "alice"},
      {"valid during its expiry second", good, kNow, "alice"},
      {"expired one second later", good, kNow + 1, std::nullopt},
      {"signature altered", sigAltered, kNow, std::nullopt},
      {"signature low bits altered", lowBits, kNow, std::nullopt},
      {"payload names another user", otherUser, kNow, std::nullopt},
      {"other secret", cookieValue(std::string(32, 'x'), "alice", kNow), kNow, std::nullopt},
      {"padding on the payload", b64("alice|1800000000") + "=" + good.substr(dot), kNow, std::nullopt},
      {"padding on the signature", good + "=", kNow, std::nullopt},
      {"standard alphabet padding", base::Base64Encode("ab|1800000000") + "." + b64(sign(kSecret, "ab|1800000000")),
       kNow, std::nullopt},
      {"no dot", b64("alice|1800000000"), kNow, std::nullopt},
      {"empty", "", kNow, std::nullopt},
      {"no bar", signedRaw("alice1800000000"), kNow, std::nullopt},
      {"expiry not a number", signedRaw("alice|18x"), kNow, std::nullopt},
      {"expiry empty", signedRaw("alice|"), kNow, std::nullopt},
      {"expiry out of range", signedRaw("alice|99999999999999999999"), kNow, std::nullopt},
      {"user with a bar keeps the first split", signedRaw("a|b|1800000000"), kNow, std::nullopt},
      {"empty user name", signedRaw("|1800000000"), kNow, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cookieUser(kSecret, c.value, c.now), c.user) << c.name;
  }
}

TEST(Cookie, FindTakesTheFirstOfItsName) {
  struct Case {
    std::string header;
    std::optional<std::string> want;
  };
  // The name must match in full, so rmurl_sessionx is passed over. Blanks around the name and
  // value are dropped, as are quotes around the value, and a piece without an equals sign is
  // ignored.
  std::vector<Case> cases = {
      {"", std::nullopt},
      {"rmurl_session=a.b", "a.b"},
      {"x=1; rmurl_session=first; rmurl_session=second", "first"},
      {"rmurl_sessionx=1;  rmurl_session = v ", "v"},
      {"rmurl_session=\"q.v\"", "q.v"},
      {"junk; other=2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(findCookie(c.header, kCookieName), c.want) << c.header;
}

TEST(Cookie, Attributes) {
  // An expiry of 0 is written out as the epoch date rather than left off. The last argument is the
  // insecure flag: true removes the Secure attribute and nothing else.
  EXPECT_EQ(setCookieHeader("v", 0, false),
            "rmurl_session=v; Path=/; Expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(setCookieHeader("v", 1800000000, true),
            "rmurl_session=v; Path=/; Expires=Fri, 15 Jan 2027 08:00:00 GMT; HttpOnly; SameSite=Lax");
  EXPECT_EQ(clearCookieHeader(false), "rmurl_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(clearCookieHeader(true), "rmurl_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(Records, FirstValueOfTheBody) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Only the first value has to be complete: text after it is ignored, even a second object. A
  // bare number counts as a value, while blank or cut-off input does not.
  std::vector<Case> cases = {
      {R"({"a":1})", true}, {R"(  {"a":1} trailing junk)", true}, {R"({"a":1}{"b":2})", true},
      {"7", true},          {"", false},                          {"   ", false},
      {"{", false},         {"{\"a\":}", false},                  {"nul", false},
  };
  for (const auto& c : cases) EXPECT_EQ(static_cast<bool>(firstJSONValue(c.body)), c.ok) << c.body;
}

TEST(Records, DecodeUserReq) {
  // Dereferences the parsed value unchecked, so each text given to it must be valid JSON; the
  // failures tested below come from the decoder alone.
  auto parse = [](std::string_view s) { return decodeUserReq(*firstJSONValue(s)); };
  // Keys match in any letter case, and the unknown key x is ignored rather than refused.
  auto u = parse(R"({"USERNAME":"bob","Password":"pw","role":"member","All_Vhosts":true,"vhosts":["a","b"],"x":1})");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->username, "bob");
  EXPECT_EQ(u->password, "pw");
  EXPECT_EQ(u->role, "member");
  EXPECT_TRUE(u->all_vhosts);
  EXPECT_EQ(u->vhosts, (std::vector<std::string>{"a", "b"}));
  // Keys apply in the body's order, so a later spelling of a key wins; null leaves the zero
  // value.
  auto twice = parse(R"({"username":"first","Username":"second","role":null})");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->username, "second");
  EXPECT_EQ(twice->role, "");
  // A bare null is accepted like an empty record, unlike the arrays and strings below.
  EXPECT_TRUE(parse("null"));

  // Each body has one value of the wrong type, at the top level, in a field or inside the list;
  // none may be converted silently.
  for (std::string bad : {R"([])", R"("text")", R"({"username":5})", R"({"all_vhosts":"yes"})",
                          R"({"vhosts":"a"})", R"({"vhosts":[1]})"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

TEST(Records, RetentionDaysMustBeAWholeNumber) {
  // No value stands for a refused body, which keeps a refusal apart from the 0 that an absent key
  // gives.
  auto days = [](std::string_view s) -> std::optional<std::int64_t> {
    auto v = decodeVhostReq(*firstJSONValue(s));
    if (!v) return std::nullopt;
    return v->retention_days;
  };
  EXPECT_EQ(days(R"({"retention_days":7})"), 7);
  EXPECT_EQ(days(R"({"retention_days":-2})"), -2);
  EXPECT_EQ(days(R"({})"), 0);
  EXPECT_EQ(days(R"({"retention_days":3.5})"), std::nullopt);
  EXPECT_EQ(days(R"({"retention_days":"7"})"), std::nullopt);
  // This is 2^64 - 1, beyond the signed 64-bit range; it must be refused and not wrap round to -1.
  EXPECT_EQ(days(R"({"retention_days":18446744073709551615})"), std::nullopt);
}

// The status depends on the message and the word list together: the anchor message is a 409 with
// the vhost list but a 400 with the topic list. An empty list makes everything a 400.
TEST(Status, ConflictWords) {
  EXPECT_EQ(statusFor("vhost \"a\" already exists", kCreateConflicts), 409);
  EXPECT_EQ(statusFor("cannot delete the last admin", kUserConflicts), 409);
  EXPECT_EQ(statusFor("vhost \"a\" still has 2 topics", kVhostDeleteConflicts), 409);
  EXPECT_EQ(statusFor("the anchor vhost cannot be deleted", kVhostDeleteConflicts), 409);
  EXPECT_EQ(statusFor("the anchor vhost cannot be deleted", kTopicDeleteConflicts), 400);
  EXPECT_EQ(statusFor("no vhost \"a\"", kVhostDeleteConflicts), 400);
  EXPECT_EQ(statusFor("already exists", {}), 400);
}

TEST(Scope, TopicsOutsideTheScopeAreDropped) {
  std::vector<store::Topic> ts(3);
  ts[0].Vhost = "a";
  ts[1].Vhost = "b";
  ts[2].Vhost = "a";
  userScope member;
  member.allowed = {"a"};
  EXPECT_EQ(scopeTopics(member, ts).size(), 2u);
  EXPECT_EQ(scopeTopics(userScope{.all = true, .allowed = {}}, ts).size(), 3u);
  // A default scope has neither the all flag nor any allowed vhost, so it must let nothing
  // through.
  EXPECT_TRUE(scopeTopics(userScope{}, ts).empty());
}

TEST(Figures, MemoryAndTasksAreReal) {
  auto m = readMemory();
  EXPECT_GT(m.sys, 0u);
  auto before = m.heap;
  auto block = std::make_unique<char[]>(8 << 20);
  block[0] = 1;
  // The 8 MiB block is still owned here, so the live heap must have grown by at least its size
  // since the first reading.
  EXPECT_GE(readMemory().heap, before + (8u << 20));
  EXPECT_GE(liveTasks(), 1);
}

TEST(Figures, TaskDumpShowsEveryThread) {
  std::mutex mu;
  std::condition_variable cv;
  bool named = false, stop = false;
  // The probe names itself, reports that, then waits until stop is set, so it is sure to exist
  // under that name while the dump is taken.
  std::thread probe([&] {
    pthread_setname_np(pthread_self(), "dump-probe");
    std::unique_lock lk(mu);
    named = true;
    cv.notify_all();
    cv.wait(lk, [&] { return stop; });
  });
  {
    std::unique_lock lk(mu);
    // Without this wait the dump could run before the probe has its name, and the search for it
    // would fail.
    cv.wait(lk, [&] { return named; });
  }
  std::string dump = taskDump();
  {
    std::lock_guard lk(mu);
    // Set under the mutex so the probe cannot check the flag, miss the notification and then sleep
    // for good.
    stop = true;
  }
  cv.notify_all();
  // Joined before any ASSERT, since those return from the test at once and destroying a thread
  // that is still joinable ends the program.
  probe.join();

  EXPECT_NE(dump.find("tasks: "), std::string::npos);
  auto at = dump.find("\nthreads: ");
  ASSERT_NE(at, std::string::npos) << dump;
  // The searched text is 10 characters long with its line feed, so the number starts at offset 10.
  // At least this thread and the probe must be counted.
  EXPECT_GE(std::stoi(dump.substr(at + 10)), 2) << dump;
  EXPECT_NE(dump.find("(writing this dump)"), std::string::npos);
  EXPECT_EQ(dump.find("no answer"), std::string::npos) << dump;
  // The probe answered the signal with a stack of its own: frames up to the thread's start.
  auto probeAt = dump.find("[dump-probe]:\n");
  ASSERT_NE(probeAt, std::string::npos) << dump;
  // The section runs from the probe's name to the next blank line, or to the end of the dump if
  // there is none.
  auto section = dump.substr(probeAt, dump.find("\n\n", probeAt) - probeAt);
  // Three line feeds mean the heading and at least three more lines, as the section is cut before
  // its last line feed.
  EXPECT_GE(std::count(section.begin(), section.end(), '\n'), 3) << section;
}

}  // namespace
}  // namespace ravo::panel
