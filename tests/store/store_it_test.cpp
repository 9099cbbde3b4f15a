// The registry store against a real ravo-db: install and open, vhosts and topics with their
// engine objects, subscription ownership, users and tokens, AMQP topology, and hostile names.
#include "tests/store/store_fixture.hpp"

#include "store/password.hpp"

#include "base/format.hpp"

#include <algorithm>
#include <set>

namespace ravo::storetest {
namespace {

using store::Sub;

// Counts the rows whose cell at col is a string equal to value. A row too short for col or a cell
// of another type simply does not count, because size and type are tested before std::get, which
// would throw on the wrong type.
std::size_t countWhere(const std::vector<ravodb::Cells>& rows, std::size_t col, const std::string& value) {
  return static_cast<std::size_t>(std::count_if(rows.begin(), rows.end(), [&](const ravodb::Cells& r) {
    return col < r.size() && std::holds_alternative<std::string>(r[col]) && std::get<std::string>(r[col]) == value;
  }));
}

// Gives the cell's string, or an empty one for a cell of another type, so a comparison with a
// non-empty text fails instead of throwing.
std::string text(const ravodb::Cell& c) {
  auto* s = std::get_if<std::string>(&c);
  return s ? *s : std::string();
}

// ---- install, open, probe ---------------------------------------------------------------------

TEST_F(StoreTest, InstallTwiceUpdatesInPlace) {
  auto e = engineFor("t_install");
  auto h1 = store::HashPasswordBlocking("first");
  auto h2 = store::HashPasswordBlocking("second");
  ASSERT_TRUE(h1 && h2);
  ASSERT_TRUE(run(store::Install(ctx_, "boss", *h1, {{"admin_username", "boss"}}, e)));
  // The second install uses another hash and one more setting, so the checks below can tell an
  // update from an insert: there must be one boss row, and its hash must verify "second".
  ASSERT_TRUE(run(store::Install(ctx_, "boss", *h2, {{"admin_username", "boss"}, {"system_domain", "x.test"}}, e)));

  auto users = rows("t_install", "SELECT username, role, hash FROM r_m_users");
  ASSERT_EQ(countWhere(users, 0, "boss"), 1u);
  EXPECT_EQ(text(users[0][1]), "admin");
  EXPECT_TRUE(store::checkPasswordBlocking(text(users[0][2]), "second"));
  auto vhosts = rows("t_install", "SELECT name, dbname, retention_days, description FROM r_m_vhosts");
  // The anchor vhost main points at the installed database itself, not at a murl_ database as
  // created vhosts do.
  ASSERT_EQ(countWhere(vhosts, 0, "main"), 1u);
  EXPECT_EQ(text(vhosts[0][1]), "t_install");
  EXPECT_EQ(ravodb::AsInt64(vhosts[0][2]), 3);
  EXPECT_EQ(text(vhosts[0][3]), "anchor vhost");
  EXPECT_EQ(countWhere(rows("t_install", "SELECT skey FROM r_m_settings"), 0, "installation_status"), 1u);

  auto st = run(store::Probe(ctx_, e));
  ASSERT_TRUE(st) << st.error().message();
  // Empty is true although the registry tables exist by now, because they do not count as content.
  EXPECT_TRUE(st->Reachable && st->DBExists && st->Installed && st->Empty);
  EXPECT_EQ(st->AdminUser, "boss");
  EXPECT_FALSE(st->EngineVersion.empty());

  auto opened = run(store::Open(ctx_, e));
  ASSERT_TRUE(opened) << opened.error().message();
  // value_or turns a failed read into an empty string, which then fails the comparison with
  // x.test.
  EXPECT_EQ(run((*opened)->GetSetting(ctx_, "system_domain")).value_or(""), "x.test");
  (*opened)->Close();
}

TEST_F(StoreTest, OpenRefusesAnAnchorThatIsNotInstalled) {
  // This session opens the database that carries the engine user's name, since t_bare cannot be
  // connected to before it exists.
  auto maint = raw(engine_->user());
  ASSERT_TRUE(maint);
  ASSERT_TRUE(run(maint->Exec(ctx_, "CREATE DATABASE t_bare")));
  maint->Close();
  auto e = engineFor("t_bare");
  // No registry at all.
  auto r = run(store::Open(ctx_, e));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(store::ErrNotInstalled)) << r.error().message();
  // A registry whose install never completed.
  ASSERT_TRUE(run(store::EnsureSchema(ctx_, e)));
  // A registry without a completed install gives the same ErrNotInstalled as a database with no
  // registry, so callers need to handle one error for both.
  r = run(store::Open(ctx_, e));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(store::ErrNotInstalled)) << r.error().message();
  // EnsureSchema again on a current registry changes nothing.
  ASSERT_TRUE(run(store::EnsureSchema(ctx_, e)));
}

TEST_F(StoreTest, ProbeOfMissingAndForeignDatabases) {
  // A missing database is an answer, not an error: the probe succeeds, reports the engine version
  // and leaves DBExists false. Empty is true here too, so it has to be read together with
  // DBExists.
  auto st = run(store::Probe(ctx_, engineFor("t_nowhere")));
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(st->Reachable);
  EXPECT_TRUE(st->Empty);
  EXPECT_FALSE(st->DBExists);
  EXPECT_FALSE(st->Installed);
  EXPECT_FALSE(st->EngineVersion.empty());
  EXPECT_TRUE(store::CheckEngineVersion(st->EngineVersion));

  auto maint = raw(engine_->user());
  ASSERT_TRUE(maint);
  ASSERT_TRUE(run(maint->Exec(ctx_, "CREATE DATABASE t_foreign")));
  maint->Close();
  auto e = engineFor("t_foreign");
  ASSERT_TRUE(run(store::EnsureSchema(ctx_, e)));
  st = run(store::Probe(ctx_, e));
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Empty);  // registry tables only
  auto c = raw("t_foreign");
  ASSERT_TRUE(c);
  // One table outside the registry is enough to turn Empty false; the probe before this line saw
  // the same database without it and reported true.
  ASSERT_TRUE(run(c->Exec(ctx_, "CREATE ROWS TABLE other (a TEXT)")));
  c->Close();
  st = run(store::Probe(ctx_, e));
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Empty);
  EXPECT_TRUE(st->DBExists);

  config::Engine bad = e;
  // Bad credentials make the probe itself fail, unlike the missing database above, which still
  // yields a status.
  bad.Pass = "wrong";
  EXPECT_FALSE(run(store::Probe(ctx_, bad)));
}

TEST_F(StoreTest, SettingsAndStatus) {
  auto st = installAndOpen("t_settings");
  ASSERT_TRUE(st);
  EXPECT_FALSE(run(st->GetSetting(ctx_, "missing")));
  // A setting stored as blank reads back as no value, exactly like the key that was never set.
  ASSERT_TRUE(run(st->SetSetting(ctx_, "blank", "")));
  EXPECT_FALSE(run(st->GetSetting(ctx_, "blank")));
  ASSERT_TRUE(run(st->SetSetting(ctx_, "k", "v1")));
  ASSERT_TRUE(run(st->SetSetting(ctx_, "k", "v2")));
  EXPECT_EQ(run(st->GetSetting(ctx_, "k")).value_or(""), "v2");
  // Two writes to k leave one row, so the second replaced the value rather than adding a row that
  // GetSetting would have to choose between.
  EXPECT_EQ(countWhere(rows("t_settings", "SELECT skey FROM r_m_settings"), 0, "k"), 1u);

  auto status = run(st->Status(ctx_));
  EXPECT_TRUE(status.OK);
  EXPECT_EQ(status.Durability, "strict");
  EXPECT_EQ(status.Anchor, "t_settings");
  // A fresh install accounts for these numbers: the anchor vhost main, the user admin and no
  // topics.
  EXPECT_EQ(status.VHosts, 1);
  EXPECT_EQ(status.Users, 1);
  EXPECT_EQ(status.Topics, 0);
  st->Close();
}

// ---- vhosts and topics ------------------------------------------------------------------------

TEST_F(StoreTest, VhostLifecycle) {
  auto st = installAndOpen("t_vhosts");
  ASSERT_TRUE(st);
  // The database name is murl_ followed by the vhost name, so tv_eu becomes murl_tv_eu.
  auto v = run(st->CreateVhost(ctx_, "tv_eu", 7, "europe"));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->DBName, "murl_tv_eu");
  // The temporary session lives until the end of the full expression, and run blocks within it, so
  // the session outlasts the query that uses it.
  auto dbs = run(raw(engine_->user())->Databases(ctx_));
  ASSERT_TRUE(dbs);
  EXPECT_NE(std::find(dbs->begin(), dbs->end(), "murl_tv_eu"), dbs->end());

  // The name main is refused by a rule of its own and not as a duplicate, although it has a row
  // like tv_eu. Deleting likewise tells the anchor apart from a name that is unknown.
  EXPECT_EQ(run(st->CreateVhost(ctx_, "tv_eu", 7, "")).error().message(), "vhost \"tv_eu\" already exists");
  EXPECT_EQ(run(st->CreateVhost(ctx_, "main", 7, "")).error().message(), "\"main\" is the anchor vhost");
  EXPECT_EQ(run(st->DeleteVhost(ctx_, "main")).error().message(), "the anchor vhost cannot be deleted");
  EXPECT_EQ(run(st->DeleteVhost(ctx_, "nope")).error().message(), "no vhost named \"nope\"");

  ASSERT_TRUE(run(st->UpdateVhost(ctx_, "tv_eu", 9, "EU")));
  ASSERT_TRUE(run(st->CreateTopic(ctx_, "tv_eu", "events", 1, "")));
  auto vhosts = run(st->ListVhosts(ctx_));
  ASSERT_TRUE(vhosts);
  ASSERT_EQ(vhosts->size(), 2u);
  // Rows are picked by name, so the test does not depend on the order of the list. tv_eu must show
  // the updated 9 days instead of 7, and the one topic made above.
  for (const auto& x : *vhosts) {
    if (x.Name == "main") {
      EXPECT_TRUE(x.Anchor);
    }
    if (x.Name == "tv_eu") {
      EXPECT_EQ(x.RetentionDays, 9);
      EXPECT_EQ(x.Description, "EU");
      EXPECT_EQ(x.Topics, 1);
      EXPECT_FALSE(x.Anchor);
    }
  }
  // Deletion works from the inside out: the vhost is refused while it holds a topic and goes
  // through once the topic is deleted, and its database then disappears from the engine.
  EXPECT_EQ(run(st->DeleteVhost(ctx_, "tv_eu")).error().message(),
            "vhost \"tv_eu\" still has 1 topic(s) — retire them first");
  ASSERT_TRUE(run(st->DeleteTopic(ctx_, "tv_eu", "events")));
  ASSERT_TRUE(run(st->DeleteVhost(ctx_, "tv_eu")));
  dbs = run(raw(engine_->user())->Databases(ctx_));
  EXPECT_EQ(std::find(dbs->begin(), dbs->end(), "murl_tv_eu"), dbs->end());

  // A vhost whose database was dropped by hand still deletes.
  ASSERT_TRUE(run(st->CreateVhost(ctx_, "tv_gone", 1, "")));
  // The drop is sent from the engine user's database, so no session of this test is on the
  // database being dropped.
  ASSERT_TRUE(run(raw(engine_->user())->Exec(ctx_, "DROP DATABASE murl_tv_gone")));
  EXPECT_TRUE(run(st->DeleteVhost(ctx_, "tv_gone")));
  st->Close();
}

TEST_F(StoreTest, CreateVhostOverAnExistingDatabaseTouchesNoRow) {
  auto st = installAndOpen("t_vhostclash");
  ASSERT_TRUE(st);
  // Makes the database that tc_taken maps to without adding a vhost row, so the name is free in
  // the registry and taken on the engine.
  ASSERT_TRUE(run(raw(engine_->user())->Exec(ctx_, "CREATE DATABASE murl_tc_taken")));
  // Reading r_rev along with rid and name means that a changed revision breaks the comparison
  // below, as does an added, removed or renamed row.
  auto before = rows("t_vhostclash", "SELECT rid, name, r_rev FROM r_m_vhosts");
  auto r = run(st->CreateVhost(ctx_, "tc_taken", 3, ""));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "database \"murl_tc_taken\" already exists on the engine — pick another vhost name");
  auto after = rows("t_vhostclash", "SELECT rid, name, r_rev FROM r_m_vhosts");
  EXPECT_EQ(before, after);
  st->Close();
}

TEST_F(StoreTest, TopicLifecycle) {
  auto st = installAndOpen("t_topics");
  ASSERT_TRUE(st);
  // A retention of 0 is not stored as 0: the topic ends up with 3 days, the number the anchor
  // vhost has after an install. The table name is q_ plus the topic name.
  auto t = run(st->CreateTopic(ctx_, "main", "orders", 0, "shop"));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Table, "q_orders");
  EXPECT_EQ(t->RetentionDays, 3);
  // Columns and sync state are asked of the engine over raw sessions, so these checks rest on the
  // table itself and not on what the store reports about it.
  auto cols = run(raw("t_topics")->Columns(ctx_, "q_orders"));
  ASSERT_TRUE(cols) << cols.error().message();
  EXPECT_EQ(*cols, (std::vector<std::string>{"subject", "headers", "body", "idem_key"}));
  auto sync = run(raw("t_topics")->Sync(ctx_, "q_orders"));
  ASSERT_TRUE(sync) << sync.error().message();
  EXPECT_TRUE(sync->Enabled);

  EXPECT_EQ(run(st->CreateTopic(ctx_, "main", "orders", 3, "")).error().message(),
            "topic \"orders\" already exists in vhost \"main\"");
  EXPECT_EQ(run(st->CreateTopic(ctx_, "nope", "orders", 3, "")).error().message(), "no vhost named \"nope\"");
  // The capital letter is refused, not folded: folding to orders would have given the "already
  // exists" message instead.
  EXPECT_EQ(run(st->CreateTopic(ctx_, "main", "Orders", 3, "")).error().message(),
            "topic names are lowercase letters, digits and _ (max 58 chars)");
  // A table made behind the registry's back blocks the name.
  ASSERT_TRUE(run(raw("t_topics")->Exec(ctx_, "CREATE ROWS TABLE q_stray (a TEXT)")));
  EXPECT_EQ(run(st->CreateTopic(ctx_, "main", "stray", 3, "")).error().message(),
            "table \"q_stray\" already exists in database t_topics — pick another topic name");

  ASSERT_TRUE(run(st->UpdateTopic(ctx_, "main", "orders", 10, "shop orders")));
  auto topics = run(st->ListTopics(ctx_, "main"));
  ASSERT_TRUE(topics);
  ASSERT_EQ(topics->size(), 1u);
  EXPECT_EQ((*topics)[0].RetentionDays, 10);
  EXPECT_EQ((*topics)[0].Description, "shop orders");
  EXPECT_EQ(run(st->UpdateTopic(ctx_, "main", "ghost", 1, "")).error().message(),
            "no topic \"ghost\" in vhost \"main\"");

  // Subscriptions hold the topic; a table already gone does not.
  ASSERT_TRUE(run(st->CreateSub(ctx_, "main", "orders", "billing", 0, 0, "")));
  // An empty vhost name still lists the topic of main, so it means no filter and not a vhost with
  // an empty name.
  topics = run(st->ListTopics(ctx_, ""));
  ASSERT_TRUE(topics);
  EXPECT_EQ((*topics)[0].Subscriptions, 1);
  EXPECT_EQ(run(st->DeleteTopic(ctx_, "main", "orders")).error().message(),
            "topic \"orders\" still has 1 subscription(s) — delete them first");
  ASSERT_TRUE(run(st->DeleteSub(ctx_, "main", "orders", "billing")));
  // With the table gone only the registry row is left. The first delete must remove that row, and
  // the one after it then finds no topic.
  ASSERT_TRUE(run(raw("t_topics")->Exec(ctx_, "DROP TABLE q_orders")));
  EXPECT_TRUE(run(st->DeleteTopic(ctx_, "main", "orders")));
  EXPECT_TRUE(run(st->ListTopics(ctx_, "main"))->empty());
  EXPECT_EQ(run(st->DeleteTopic(ctx_, "main", "orders")).error().message(), "no topic \"orders\" in vhost \"main\"");
  st->Close();
}

TEST_F(StoreTest, DeadLetterTopics) {
  auto st = installAndOpen("t_dlq");
  ASSERT_TRUE(st);
  // Neither the topic orders nor the subscription billing exists in this database, so the
  // dead-letter topic does not depend on them. Its name joins the parts with double underscores,
  // 20 characters here.
  auto n = run(st->EnsureDLQTopic(ctx_, "main", "orders", "billing"));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, "orders__billing__dlq");
  auto again = run(st->EnsureDLQTopic(ctx_, "main", "orders", "billing"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, *n);
  // Joined in the same way these names would take 40 + 2 + 30 + 2 + 3 = 77 characters, more than
  // the 58 a topic name may have. Such a pair gets the name from store::dlqName, which starts with
  // dlq_.
  std::string longTopic(40, 'o'), longSub(30, 's');
  auto hashed = run(st->EnsureDLQTopic(ctx_, "main", longTopic, longSub));
  ASSERT_TRUE(hashed) << hashed.error().message();
  EXPECT_EQ(*hashed, store::dlqName(longTopic, longSub));
  EXPECT_EQ(hashed->substr(0, 4), "dlq_");
  auto topics = run(st->ListTopics(ctx_, "main"));
  ASSERT_TRUE(topics);
  // Three calls leave two topics, because the repeated call for orders and billing returned the
  // existing one.
  ASSERT_EQ(topics->size(), 2u);
  for (const auto& t : *topics) {
    // Dead letters are kept for 30 days, against the 3 days of an ordinary topic created with
    // retention 0.
    EXPECT_EQ(t.RetentionDays, 30);
    if (t.Name == *hashed) {
      // The shortened name no longer shows where the letters came from, so the description carries
      // the full topic and subscription names.
      EXPECT_EQ(t.Description, "dead letters of " + longTopic + "/" + longSub);
    }
  }
  st->Close();
}

// ---- subscriptions ----------------------------------------------------------------------------

TEST_F(StoreTest, RacingCreatorsEndWithOneRecord) {
  auto st = installAndOpen("t_race");
  ASSERT_TRUE(st);
  // Creators that all pass the existence check before any of them inserts must still
  // leave one row, and every one of them must hold it. Retry with fresh names until a
  // round actually raced (two or more creators succeeded).
  bool raced = false;
  // Stops at the first round with two or more winners and gives up after 20. The checks on the
  // single row run in each round, whether it raced or not.
  for (int round = 0; round < 20 && !raced; ++round) {
    std::string name = "race" + std::to_string(round);
    constexpr int kCreators = 6;
    std::vector<std::future<base::Result<Sub>>> futs;
    for (int i = 0; i < kCreators; ++i) {
      // co_spawn hands back a future without waiting, so all six creators are under way before the
      // first result is taken. Using run here would finish one before starting the next, and
      // nothing could race.
      futs.push_back(boost::asio::co_spawn(rt_->Strand(), st->CreateSub(ctx_, "main", "orders", name, 1, 0, "f"),
                                           boost::asio::use_future));
    }
    // Collects the record ids that successful creators got back. Two winners holding the same row
    // leave one entry; two winners with different rows leave two and fail the size check.
    std::set<std::string> held;
    int won = 0;
    for (auto& f : futs) {
      auto r = f.get();
      if (r) {
        ++won;
        held.insert(r->RID());
      } else {
        // Losing is allowed when the creator found the row in place. Any other error means that
        // the collision itself leaked out to the caller.
        EXPECT_NE(r.error().message().find("already exists"), std::string::npos) << r.error().message();
      }
    }
    auto subs = rows("t_race", "SELECT rid, sub FROM r_m_subs");
    ASSERT_EQ(countWhere(subs, 1, name), 1u) << "round " << round;
    ASSERT_GE(won, 1);
    EXPECT_EQ(held.size(), 1u) << "creators hold different records";
    auto got = run(st->GetSub(ctx_, "main", "orders", name));
    // Two levels to check: the read may fail, and a read that works may still find no
    // subscription.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->RID(), *held.begin());
    raced = won >= 2;
  }
  EXPECT_TRUE(raced) << "no round raced; the test proved nothing";
  st->Close();
}

TEST_F(StoreTest, CreateSubChecksItsName) {
  auto st = installAndOpen("t_subnames");
  ASSERT_TRUE(st);
  // 59 characters is one more than the limit.
  EXPECT_EQ(run(st->CreateSub(ctx_, "main", "t", std::string(59, 's'), 0, 0, "")).error().message(),
            "subscription names are lowercase letters, digits and _ (max 58 chars)");
  // No topic t was created, so CreateSub does not require one. The numbers are the epoch, 2, and
  // then the cursor, 5. A new subscription starts without an owner and with fence 0.
  auto s = run(st->CreateSub(ctx_, "main", "t", "ok", 2, 5, "a.*"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Epoch, 2);
  EXPECT_EQ(s->Cursor, 5);
  EXPECT_EQ(s->Filter, "a.*");
  EXPECT_EQ(s->Owner, "");
  EXPECT_EQ(s->Fence, 0);
  EXPECT_FALSE(s->RID().empty());
  EXPECT_EQ(run(st->CreateSub(ctx_, "main", "t", "ok", 0, 0, "")).error().message(),
            "subscription \"ok\" already exists on main/t");
  EXPECT_EQ(run(st->DeleteSub(ctx_, "main", "t", "gone")).error().message(), "no subscription \"gone\" on main/t");
  auto listed = run(st->ListSubs(ctx_, "main"));
  ASSERT_TRUE(listed);
  // One row, so neither the name that was too long nor the duplicate left anything behind.
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_TRUE(run(st->ListSubs(ctx_, "other"))->empty());
  st->Close();
}

TEST_F(StoreTest, TakeOverIsFenced) {
  auto st = installAndOpen("t_takeover");
  ASSERT_TRUE(st);
  auto s = run(st->CreateSub(ctx_, "main", "t", "s", 0, 0, ""));
  ASSERT_TRUE(s);
  // This copy keeps the revision from creation. Once broker-a has taken over, the stored revision
  // is a different one and the copy is out of date.
  Sub stale = *s;
  auto a = run(st->TakeOverSub(ctx_, "broker-a", *s));
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Owner, "broker-a");
  EXPECT_EQ(a->Fence, 1);
  EXPECT_NE(a->Rev(), stale.Rev());

  auto b = run(st->TakeOverSub(ctx_, "broker-b", stale));
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(store::ErrFenceLost));
  // Reads the row again to show that the refused attempt changed nothing: owner, fence and
  // revision are those broker-a was given.
  auto now = run(st->GetSub(ctx_, "main", "t", "s"));
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->Owner, "broker-a");
  EXPECT_EQ((*now)->Fence, 1);
  EXPECT_EQ((*now)->Rev(), a->Rev());

  // With a fresh record the take-over works even though broker-a is still the owner, so the
  // revision decides and not whether the subscription is free. The fence rises by one with each
  // success: 0, 1, 2.
  auto b2 = run(st->TakeOverSub(ctx_, "broker-b", **now));
  ASSERT_TRUE(b2);
  EXPECT_EQ(b2->Owner, "broker-b");
  EXPECT_EQ(b2->Fence, 2);
  st->Close();
}

TEST_F(StoreTest, CursorSavesNeedOwnershipAndTheCurrentRevision) {
  auto st = installAndOpen("t_cursor");
  ASSERT_TRUE(st);
  auto s = run(st->CreateSub(ctx_, "main", "t", "s", 1, 0, ""));
  ASSERT_TRUE(s);
  auto owned = run(st->TakeOverSub(ctx_, "broker-a", *s));
  ASSERT_TRUE(owned);

  // Copying the owned record brings its revision along, which the save is checked against; only
  // the cursor, epoch and state differ.
  Sub next = *owned;
  next.Cursor = 120;
  next.Epoch = 3;
  next.State = "{\"pending\":[121]}";
  auto saved = run(st->SaveCursorCAS(ctx_, "broker-a", next));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->Cursor, 120);
  EXPECT_EQ(saved->Epoch, 3);
  EXPECT_EQ(saved->State, next.State);
  // A save changes the revision too, so the next one has to start from saved. Starting from owned
  // again is the stale case tried below.
  EXPECT_NE(saved->Rev(), owned->Rev());

  // Not the owner, even with the current revision.
  Sub intruder = *saved;
  intruder.Cursor = 999;
  auto lost = run(st->SaveCursorCAS(ctx_, "broker-b", intruder));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(store::ErrFenceLost));
  // The owner, with a stale revision.
  Sub staleSave = *owned;
  staleSave.Cursor = 998;
  lost = run(st->SaveCursorCAS(ctx_, "broker-a", staleSave));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(store::ErrFenceLost));

  // The refused saves carried 999 and 998, so if either had been written the cursor would no
  // longer be 120.
  auto now = run(st->GetSub(ctx_, "main", "t", "s"));
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->Cursor, 120);
  EXPECT_EQ((*now)->Rev(), saved->Rev());

  // A take-over voids the old owner's next save.
  auto b = run(st->TakeOverSub(ctx_, "broker-b", **now));
  ASSERT_TRUE(b);
  // saved held the current revision until the take-over just above, so it is the take-over and not
  // an earlier save that makes this one fail.
  lost = run(st->SaveCursorCAS(ctx_, "broker-a", *saved));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().Is(store::ErrFenceLost));
  st->Close();
}

// Many more concurrent pool users than connections, on a single thread: waiting for a
// checkpoint connection must not hold the thread, or this would never finish.
TEST_F(StoreTest, CheckpointPoolQueuesWithoutBlockingAThread) {
  auto st = installAndOpen("t_pool");
  ASSERT_TRUE(st);
  auto s = run(st->CreateSub(ctx_, "main", "t", "s", 1, 0, ""));
  ASSERT_TRUE(s);
  // Uses its own one-thread runtime because the fixture's has two threads, and a second thread
  // could hide a wait that blocks the first.
  base::Runtime one(1);
  one.Start();
  std::vector<std::future<base::Result<std::optional<Sub>>>> futs;
  // All 40 reads are started before the first result is collected, so they want connections at the
  // same time. The waiting in f.get() happens on the test's thread and leaves the runtime's single
  // thread free.
  for (int i = 0; i < 40; ++i) {
    futs.push_back(
        boost::asio::co_spawn(one.Strand(), st->GetSub(ctx_, "main", "t", "s"), boost::asio::use_future));
  }
  for (auto& f : futs) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_TRUE(*r);
    EXPECT_EQ((**r).RID(), s->RID());
  }
  st->Close();
}

// ---- users and tokens -------------------------------------------------------------------------

TEST_F(StoreTest, UsersAndTheLastAdmin) {
  auto st = installAndOpen("t_users");
  ASSERT_TRUE(st);
  // The hash here is just the letter h. The store keeps the text as it is given, which the
  // PasswordHash read further down shows.
  EXPECT_EQ(run(st->CreateUser(ctx_, "admin", "admin", "h", true, {})).error().message(), "user \"admin\" already exists");
  // An administrator is stored with every vhost, whatever was asked.
  ASSERT_TRUE(run(st->CreateUser(ctx_, "root2", "admin", "h", false, {})));
  auto u = run(st->UserByUsername(ctx_, "root2"));
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->All);
  // Looks at the stored cell, where all vhosts is written as a single asterisk. The local name raw
  // hides the fixture's method raw for the rest of this test.
  auto raw = rows("t_users", "SELECT username, vhosts FROM r_m_users");
  for (const auto& r : raw) {
    if (text(r[0]) == "root2") {
      EXPECT_EQ(text(r[1]), "*");
    }
  }
  // A member with no vhosts reads back with none, not with all.
  ASSERT_TRUE(run(st->CreateUser(ctx_, "nobody", "member", "h", false, {})));
  u = run(st->UserByUsername(ctx_, "nobody"));
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->All);
  EXPECT_TRUE(u->Vhosts.empty());
  // The list passed in replaces the stored one as a whole: a and b are set here, and the empty
  // list in the next update clears them again.
  ASSERT_TRUE(run(st->UpdateUser(ctx_, "nobody", "member", false, {"a", "b"}, "")));
  u = run(st->UserByUsername(ctx_, "nobody"));
  EXPECT_EQ(u->Vhosts, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(run(st->PasswordHash(ctx_, "nobody")).value_or(""), "h");  // empty newHash keeps it
  ASSERT_TRUE(run(st->UpdateUser(ctx_, "nobody", "member", false, {}, "h2")));
  EXPECT_EQ(run(st->PasswordHash(ctx_, "nobody")).value_or(""), "h2");
  EXPECT_TRUE(run(st->UserByUsername(ctx_, "nobody"))->Vhosts.empty());

  EXPECT_TRUE(run(st->UserByUsername(ctx_, "ghost")).error().Is(store::ErrNoUser));
  // Writing to an unknown user fails with ErrNoUser and does not create the account.
  EXPECT_TRUE(run(st->SetPassword(ctx_, "ghost", "h")).error().Is(store::ErrNoUser));
  EXPECT_TRUE(run(st->DeleteUser(ctx_, "ghost")).error().Is(store::ErrNoUser));
  EXPECT_FALSE(run(st->PasswordHash(ctx_, "ghost")));

  // Two administrators: one may go, the last may not.
  ASSERT_TRUE(run(st->UpdateUser(ctx_, "root2", "member", false, {}, "")));
  EXPECT_EQ(run(st->UpdateUser(ctx_, "admin", "member", false, {}, "")).error().message(),
            "\"admin\" is the last admin — promote another account first");
  EXPECT_EQ(run(st->DeleteUser(ctx_, "admin")).error().message(),
            "\"admin\" is the last admin — promote another account first");
  // root2 is a member by now, so the last-admin rule does not protect it. admin and nobody remain,
  // which makes the 2 below.
  ASSERT_TRUE(run(st->DeleteUser(ctx_, "root2")));
  auto users = run(st->ListUsers(ctx_));
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), 2u);
  st->Close();
}

TEST_F(StoreTest, TokensAreStoredAsDigestsOnly) {
  auto st = installAndOpen("t_tokens");
  ASSERT_TRUE(st);
  auto t = run(st->CreateToken(ctx_, "ci", false, {"a", "b"}));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Text.size(), 70u);
  auto stored = rows("t_tokens", "SELECT name, digest, vhosts FROM r_m_tokens");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(text(stored[0][1]), store::DigestOf(t->Text));
  // Skips the first 6 of the 70 characters and looks for the other 64 in each cell, so a token
  // stored without its beginning would be found as well as a complete one.
  for (const auto& cell : stored[0]) EXPECT_EQ(text(cell).find(t->Text.substr(6)), std::string::npos);

  EXPECT_EQ(run(st->CreateToken(ctx_, "ci", true, {})).error().message(), "token \"ci\" already exists");
  // CI fails on its form and not as a duplicate of ci; the message differs from the one above.
  EXPECT_EQ(run(st->CreateToken(ctx_, "CI", true, {})).error().message(), "ravodb: invalid token name \"CI\"");
  // With the flag false an empty list means no vhosts, and it must read back that way. The token
  // all has the same empty list and differs by the flag alone.
  ASSERT_TRUE(run(st->CreateToken(ctx_, "none", false, {})));
  ASSERT_TRUE(run(st->CreateToken(ctx_, "all", true, {})));

  auto digests = run(st->TokenDigests(ctx_));
  ASSERT_TRUE(digests);
  // The map is keyed by digest, so a token text is digested before it is looked up. The count is
  // asserted first because at needs the key to be present.
  ASSERT_EQ(digests->count(store::DigestOf(t->Text)), 1u);
  EXPECT_EQ(digests->at(store::DigestOf(t->Text)).Vhosts, (std::vector<std::string>{"a", "b"}));
  auto list = run(st->ListTokens(ctx_));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  for (const auto& tok : *list) {
    if (tok.Name == "none") {
      EXPECT_FALSE(tok.All);
      EXPECT_TRUE(tok.Vhosts.empty());
    }
    if (tok.Name == "all") {
      EXPECT_TRUE(tok.All);
    }
  }
  ASSERT_TRUE(run(st->DeleteToken(ctx_, "ci")));
  EXPECT_EQ(run(st->DeleteToken(ctx_, "ci")).error().message(), "no token named \"ci\"");
  st->Close();
}

// ---- AMQP topology ----------------------------------------------------------------------------

TEST_F(StoreTest, AMQPTopology) {
  auto st = installAndOpen("t_amqp");
  ASSERT_TRUE(st);
  // Saving the same exchange twice leaves one row. The later save with another kind changes that
  // row in place and keeps its Created value.
  ASSERT_TRUE(run(st->SaveExchange(ctx_, {"main", "ex", "topic", 0})));
  ASSERT_TRUE(run(st->SaveExchange(ctx_, {"main", "ex", "topic", 0})));
  auto ex = run(st->ListExchanges(ctx_, "main"));
  ASSERT_TRUE(ex);
  ASSERT_EQ(ex->size(), 1u);
  auto created = (*ex)[0].Created;
  ASSERT_TRUE(run(st->SaveExchange(ctx_, {"main", "ex", "fanout", 0})));
  ex = run(st->ListExchanges(ctx_, ""));
  ASSERT_EQ(ex->size(), 1u);
  EXPECT_EQ((*ex)[0].Kind, "fanout");
  EXPECT_EQ((*ex)[0].Created, created);
  // The same name in another vhost is a separate exchange, so main still lists one while the
  // unfiltered list shows two.
  ASSERT_TRUE(run(st->SaveExchange(ctx_, {"other", "ex", "direct", 0})));
  EXPECT_EQ(run(st->ListExchanges(ctx_, "main"))->size(), 1u);
  EXPECT_EQ(run(st->ListExchanges(ctx_, ""))->size(), 2u);

  // Five different bindings, four of them in main. They vary in vhost, exchange, queue and key, so
  // the counts after each delete show which of these fields it matched on.
  for (const auto& b : std::vector<store::AMQPBinding>{{"main", "ex", "q1", "a.*", 0},
                                                       {"main", "ex", "q2", "", 0},
                                                       {"main", "ex", "q2", "k", 0},
                                                       {"main", "ex2", "q1", "", 0},
                                                       {"other", "ex", "q1", "", 0}}) {
    ASSERT_TRUE(run(st->SaveBinding(ctx_, b)));
  }
  ASSERT_TRUE(run(st->SaveBinding(ctx_, {"main", "ex", "q1", "a.*", 0})));  // equal: nothing written
  EXPECT_EQ(run(st->ListBindings(ctx_, "main"))->size(), 4u);

  // The empty key is matched literally and is no wildcard: the q2 binding without a key goes, and
  // the one with key k stays.
  ASSERT_TRUE(run(st->DeleteBinding(ctx_, "main", "ex", "q2", "")));
  auto bs = run(st->ListBindings(ctx_, "main"));
  ASSERT_EQ(bs->size(), 3u);
  EXPECT_TRUE(std::any_of(bs->begin(), bs->end(), [](auto& b) { return b.Queue == "q2" && b.Key == "k"; }));

  // An empty exchange name matches nothing here. Of the five bindings one was deleted above, and
  // the other four must remain.
  ASSERT_TRUE(run(st->DeleteExchange(ctx_, "main", "")));
  EXPECT_EQ(run(st->ListBindings(ctx_, ""))->size(), 4u);
  // Takes the exchange together with its bindings in main, which are q1 with a.* and q2 with k, so
  // four become two.
  ASSERT_TRUE(run(st->DeleteExchange(ctx_, "main", "ex")));
  EXPECT_EQ(run(st->ListExchanges(ctx_, "main"))->size(), 0u);
  bs = run(st->ListBindings(ctx_, ""));
  ASSERT_EQ(bs->size(), 2u);  // ex2 in main and ex in other survive
  // An exchange without a row still loses its bindings.
  ASSERT_TRUE(run(st->DeleteExchange(ctx_, "main", "ex2")));
  EXPECT_EQ(run(st->ListBindings(ctx_, "main"))->size(), 0u);
  st->Close();
}

// ---- hostile names ----------------------------------------------------------------------------

// Names with quotes, semicolons and comment markers go through every create path: pattern
// names are refused, free-text fields are stored verbatim, and no statement changes shape
// (every table keeps its rows).
TEST_F(StoreTest, HostileNamesNeverChangeAStatement) {
  auto st = installAndOpen("t_hostile");
  ASSERT_TRUE(st);
  // The topic and the token named keep are there to be counted at the end: a statement that had
  // changed shape could have removed them.
  ASSERT_TRUE(run(st->CreateTopic(ctx_, "main", "keep", 1, "")));
  ASSERT_TRUE(run(st->CreateToken(ctx_, "keep", true, {})));
  // Between them the strings close a quote, start a second statement, open a comment, put a
  // backslash before the quote and break the line.
  const std::vector<std::string> evil = {
      "x'; DELETE FROM r_m_users; --",
      "x' OR '1'='1",
      "a;DROP DATABASE t_hostile",
      "x\\'; DELETE FROM r_m_topics; /*",
      "-- comment",
      "x\n; DELETE FROM r_m_tokens WHERE 'a'='a",
      "' ; SELECT 1 ; '",
  };
  for (const auto& n : evil) {
    // Adds the current string to any failure in this pass, which would otherwise not show the name
    // it came from.
    SCOPED_TRACE(n);
    EXPECT_FALSE(run(st->CreateVhost(ctx_, n, 1, n)));
    EXPECT_FALSE(run(st->CreateTopic(ctx_, "main", n, 1, n)));
    EXPECT_FALSE(run(st->CreateTopic(ctx_, n, "t", 1, n)));  // unknown vhost
    EXPECT_FALSE(run(st->CreateSub(ctx_, "main", "keep", n, 0, 0, n)));
    EXPECT_FALSE(run(st->CreateToken(ctx_, n, false, {n})));

    // Free-text fields are literals: they are stored and read back exactly.
    auto sub = run(st->CreateSub(ctx_, n, n, "s", 0, 0, n));
    ASSERT_TRUE(sub) << sub.error().message();
    EXPECT_EQ(sub->Vhost, n);
    EXPECT_EQ(sub->Topic, n);
    EXPECT_EQ(sub->Filter, n);
    // The string is now the owner, so SaveCursorCAS has to find it equal to the stored one and not
    // merely write it. Each step passes on the record from the step before, because the revision
    // changes every time.
    auto owned = run(st->TakeOverSub(ctx_, n, *sub));
    ASSERT_TRUE(owned) << owned.error().message();
    EXPECT_EQ(owned->Owner, n);
    Sub next = *owned;
    next.State = n;
    auto saved = run(st->SaveCursorCAS(ctx_, n, next));
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->State, n);
    ASSERT_TRUE(run(st->DeleteSub(ctx_, n, n, "s")));

    // The string serves as username, hash and vhost at once. The later calls then use it to find
    // the row, which tests it in lookups as well as in values.
    ASSERT_TRUE(run(st->CreateUser(ctx_, n, "member", n, false, {n})));
    auto u = run(st->UserByUsername(ctx_, n));
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->Username, n);
    EXPECT_EQ(run(st->PasswordHash(ctx_, n)).value_or(""), n);
    ASSERT_TRUE(run(st->SetPassword(ctx_, n, n + n)));
    ASSERT_TRUE(run(st->DeleteUser(ctx_, n)));

    // Settings are left in place. Each string is its own key, so the passes do not disturb one
    // another, and one of these rows is used again after the loop.
    ASSERT_TRUE(run(st->SetSetting(ctx_, n, n)));
    EXPECT_EQ(run(st->GetSetting(ctx_, n)).value_or(""), n);

    // Here the string is the vhost, exchange and kind, and in the binding also the queue and key.
    // Deleting the exchange must match it exactly to bring the bindings from one to none.
    ASSERT_TRUE(run(st->SaveExchange(ctx_, {n, n, n, 0})));
    ASSERT_TRUE(run(st->SaveBinding(ctx_, {n, n, n, n, 0})));
    EXPECT_EQ(run(st->ListBindings(ctx_, n))->size(), 1u);
    ASSERT_TRUE(run(st->DeleteExchange(ctx_, n, n)));
    EXPECT_EQ(run(st->ListBindings(ctx_, n))->size(), 0u);

    // These names were refused at creation and have no row, so changing or deleting them has to
    // fail too.
    EXPECT_FALSE(run(st->UpdateTopic(ctx_, "main", n, 1, n)));
    EXPECT_FALSE(run(st->DeleteTopic(ctx_, "main", n)));
    EXPECT_FALSE(run(st->DeleteVhost(ctx_, n)));
    EXPECT_FALSE(run(st->DeleteToken(ctx_, n)));
  }
  // Everything that was there is still there.
  EXPECT_TRUE(run(st->UserByUsername(ctx_, "admin")));
  // One topic and one token are the two named keep, and the one vhost is main. Whatever the loop
  // created under these kinds would raise the counts, and a stray delete would lower them.
  EXPECT_EQ(run(st->ListTopics(ctx_, "main"))->size(), 1u);
  EXPECT_EQ(run(st->ListTokens(ctx_))->size(), 1u);
  EXPECT_EQ(run(st->ListVhosts(ctx_))->size(), 1u);
  EXPECT_TRUE(run(raw("t_hostile")->Sync(ctx_, "q_keep")));
  // An administrator named like an injection installs as that name.
  auto hash = store::HashPasswordBlocking("pw");
  // Installs again over the running anchor with evil[0] as the administrator and evil[1] as a
  // setting. The loop had stored evil[1] under its own name, so reading evil[2] back shows the
  // value was replaced. The open store sees both changes without being reopened, and admin stays
  // beside the new account.
  ASSERT_TRUE(run(store::Install(ctx_, evil[0], *hash, {{evil[1], evil[2]}}, engineFor("t_hostile"))));
  EXPECT_EQ(run(st->UserByUsername(ctx_, evil[0]))->Role, "admin");
  EXPECT_EQ(run(st->GetSetting(ctx_, evil[1])).value_or(""), evil[2]);
  EXPECT_TRUE(run(st->UserByUsername(ctx_, "admin")));
  // A database name that is no identifier never reaches a statement.
  EXPECT_FALSE(run(store::Install(ctx_, "a", *hash, {}, engineFor("t'; DROP DATABASE t_hostile; --"))));
  st->Close();
}

}  // namespace
}  // namespace ravo::storetest
