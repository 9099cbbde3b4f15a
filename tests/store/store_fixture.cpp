/*
 * Shares one engine process and one two-thread runtime across the whole suite, held in statics
 * that are built before the first test and torn down after the last. If the engine does not start,
 * engine_ stays null and SetUp skips the tests. installAndOpen and raw block on the runtime
 * through run and return null after recording a failure, so a caller has to check the pointer
 * before using it.
 */
#include "tests/store/store_fixture.hpp"

#include "store/password.hpp"

namespace ravo::storetest {

std::unique_ptr<testsupport::EngineProcess> StoreTest::engine_;
std::unique_ptr<base::Runtime> StoreTest::rt_;

void StoreTest::SetUpTestSuite() {
  rt_ = std::make_unique<base::Runtime>(2);
  rt_->Start();
  engine_ = std::make_unique<testsupport::EngineProcess>();
  auto started = engine_->Start();
  if (!started) {
    // Must come before FAIL, which returns from this function; SetUp reads the null pointer as no
    // engine.
    engine_.reset();
    FAIL() << "ravo-db: " << started.error().message();
  }
}

void StoreTest::TearDownTestSuite() {
  engine_.reset();
  rt_.reset();
}

void StoreTest::SetUp() {
  if (!engine_) GTEST_SKIP() << "no engine";
}

config::Engine StoreTest::engineFor(const std::string& db) {
  config::Engine e;
  e.Addr = engine_->Addr();
  e.User = engine_->user();
  e.Pass = engine_->password();
  e.DB = db;
  return e;
}

std::shared_ptr<store::Store> StoreTest::installAndOpen(const std::string& db) {
  auto hash = store::HashPasswordBlocking("admin-password");
  EXPECT_TRUE(hash);
  auto installed = run(store::Install(ctx_, "admin", *hash, {{"admin_username", "admin"}}, engineFor(db)));
  EXPECT_TRUE(installed) << installed.error().message();
  auto st = run(store::Open(ctx_, engineFor(db)));
  EXPECT_TRUE(st) << st.error().message();
  return st ? *st : nullptr;
}

std::shared_ptr<ravodb::Conn> StoreTest::raw(const std::string& db) {
  ravodb::Config cfg;
  cfg.Addr = engine_->Addr();
  cfg.User = engine_->user();
  cfg.Pass = engine_->password();
  cfg.DB = db;
  auto c = run(ravodb::Connect(ctx_, cfg));
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

std::vector<ravodb::Cells> StoreTest::rows(const std::string& db, const std::string& sql) {
  auto c = raw(db);
  if (!c) return {};
  auto rs = run(c->Query(ctx_, sql));
  // Closed before the result is checked, so a failed query does not keep the session open.
  c->Close();
  EXPECT_TRUE(rs) << sql << ": " << rs.error().message();
  return rs ? rs->Rows : std::vector<ravodb::Cells>{};
}

}  // namespace ravo::storetest
