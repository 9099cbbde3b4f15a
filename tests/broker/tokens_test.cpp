// The token cache against a real registry: trimming, vhost scopes, reload on a miss and its
// once-a-second throttle.
#include "tests/broker/fixture.hpp"

namespace ravo::broker::testing {
namespace {

TEST(Tokens, AuthorizeChecksScopeAndReloadsAtMostOncePerSecond) {
  auto& env = brokerEnv::get();
  ASSERT_TRUE(env.ready()) << env.ready().error().message();
  auto st = env.st();
  auto scoped = run(st->CreateToken(ctx(), "scoped_a", false, {"a"}));
  ASSERT_TRUE(scoped) << errorText(scoped);
  auto all = run(st->CreateToken(ctx(), "all_vhosts", true, {}));
  ASSERT_TRUE(all) << errorText(all);

  auto br = env.newBroker();
  ASSERT_TRUE(run(br->ReloadTokens(ctx())));
  struct Case {
    std::string bearer, vhost;
    bool want;
  };
  const Case cases[] = {
      {scoped->Text, "a", true},
      {"  " + scoped->Text + "\t", "a", true},
      {scoped->Text, "A", false},
      {scoped->Text, "b", false},
      {all->Text, "anything_at_all", true},
      {"murlt_nope", "a", false},
  };
  for (const auto& c : cases) {
    auto [tok, ok] = run(br->Authorize(c.bearer, c.vhost));
    EXPECT_EQ(ok, c.want) << c.bearer << " on " << c.vhost;
    EXPECT_EQ(tok.Name.empty(), !ok);
  }

  // The miss above reloaded; a token created now is refused until a second has passed.
  auto late = run(st->CreateToken(ctx(), "late", true, {}));
  ASSERT_TRUE(late);
  EXPECT_FALSE(run(br->Authorize(late->Text, "a")).second);
  std::this_thread::sleep_for(1100ms);
  auto [tok, ok] = run(br->Authorize(late->Text, "a"));
  EXPECT_TRUE(ok);
  EXPECT_EQ(tok.Name, "late");
  // Deleted from the registry but still cached: a hit never reloads.
  ASSERT_TRUE(run(st->DeleteToken(ctx(), "late")));
  EXPECT_TRUE(run(br->Authorize(late->Text, "a")).second);
}

// A connection's remembered digest answers as Authorize does, follows a change of token,
// and never carries a decision: a token dropped from the cache is refused at once.
TEST(Tokens, RememberedDigestIsCheckedAgainstTheCurrentCache) {
  auto& env = brokerEnv::get();
  ASSERT_TRUE(env.ready()) << env.ready().error().message();
  auto st = env.st();
  auto scoped = run(st->CreateToken(ctx(), "memo_scoped", false, {"a"}));
  ASSERT_TRUE(scoped) << errorText(scoped);
  auto all = run(st->CreateToken(ctx(), "memo_all", true, {}));
  ASSERT_TRUE(all) << errorText(all);
  auto br = env.newBroker();
  ASSERT_TRUE(run(br->ReloadTokens(ctx())));

  BearerDigest memo;
  struct Case {
    std::string bearer, vhost;
    std::optional<bool> want;  // nullopt: not in the cache
  };
  const Case cases[] = {
      {scoped->Text, "a", true},   {scoped->Text, "a", true},        {scoped->Text, "b", false},
      {all->Text, "b", true},      {" " + scoped->Text, "b", false}, {"murlt_nope", "a", std::nullopt},
      {scoped->Text, "a", true},   {"", "a", std::nullopt},          {all->Text + "\t", "z", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bearer + " on " + c.vhost);
    std::string_view trimmed = c.bearer;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) trimmed.remove_prefix(1);
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) trimmed.remove_suffix(1);
    auto digest = std::string(memo.Of(c.bearer));
    EXPECT_EQ(digest, store::DigestOf(trimmed));
    EXPECT_EQ(br->AuthorizeCached(digest, c.vhost), c.want);
    if (c.want) {
      EXPECT_EQ(run(br->Authorize(c.bearer, c.vhost)).second, *c.want);
    }
  }

  ASSERT_TRUE(run(st->DeleteToken(ctx(), "memo_scoped")));
  ASSERT_TRUE(run(br->ReloadTokens(ctx())));
  EXPECT_EQ(br->AuthorizeCached(memo.Of(scoped->Text), "a"), std::nullopt);
  EXPECT_EQ(br->AuthorizeCached(memo.Of(all->Text), "a"), true);
}

}  // namespace
}  // namespace ravo::broker::testing
