// A client that makes and uses many databases: the engine keeps only a bounded number of idle
// ones open (closing the least recently used, reopening on demand), every database stays
// listed and intact, and SHOW DATABASES answers from the engine's own list.
#include "tests/support/engine_process.hpp"
#include "tests/support/pg_client.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace ravo::testsupport {
namespace {

std::size_t OpenDescriptors(int pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(ManyDatabases, IdleDatabasesAreClosedAndReopenedOnDemand) {
  constexpr int kDatabases = 150;
  EngineProcess db;
  ASSERT_TRUE(db.Start()) << db.Log();
  PgConn admin(db.ConnInfo());
  ASSERT_TRUE(admin.ok()) << admin.error();
  std::size_t before = OpenDescriptors(db.pid());

  for (int i = 0; i < kDatabases; ++i) {
    std::string name = "d" + std::to_string(i);
    ASSERT_TRUE(admin.Exec1("CREATE DATABASE " + name).ok()) << name;
    PgConn c(db.ConnInfo(name));
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(c.Exec1("CREATE TABLE t (v TEXT) WITH (SYNC)").ok()) << name;
    ASSERT_TRUE(c.Exec1("INSERT INTO t (v) VALUES ('" + name + "')").ok()) << name;
    ASSERT_TRUE(c.Exec1("SELECT v FROM t").ok()) << name;
  }
  // An open database that was written and read holds five descriptors (its file, log and
  // shared-memory index for the writer, file and log for a reader): all of them kept open
  // would pass this by far; the idle ones kept (64) stay under it.
  std::size_t after = OpenDescriptors(db.pid());
  EXPECT_LT(after, before + 3 * kDatabases) << "descriptors before " << before << ", after " << after;

  auto list = admin.Exec1("SHOW DATABASES");
  ASSERT_TRUE(list.ok()) << list.error;
  EXPECT_EQ(list.rows.size(), static_cast<std::size_t>(kDatabases + 1));

  // Closed databases open again with their data; a session pins its database meanwhile.
  PgConn first(db.ConnInfo("d0"));
  ASSERT_TRUE(first.ok()) << first.error();
  for (int i = kDatabases - 1; i > 0; i -= 7) {
    PgConn c(db.ConnInfo("d" + std::to_string(i)));
    auto r = c.Exec1("SELECT v, r_seq FROM t");
    EXPECT_EQ(r.cell(0, 0), "d" + std::to_string(i)) << r.error;
    EXPECT_EQ(r.cell(0, 1), "1");
    ASSERT_TRUE(c.Exec1("INSERT INTO t (v) VALUES ('again')").ok());
    EXPECT_EQ(c.Exec1("SHOW SYNC FROM t").cell(0, 2), "2");
  }
  EXPECT_EQ(first.Exec1("SELECT v FROM t").cell(0, 0), "d0");

  // Dropping closed and open databases alike; a restart finds the same list.
  EXPECT_TRUE(admin.Exec1("DROP DATABASE d1").ok());
  EXPECT_TRUE(admin.Exec1("DROP DATABASE d" + std::to_string(kDatabases - 1)).ok());
  EXPECT_EQ(admin.Exec1("CREATE DATABASE d1").sqlstate, "");
  EXPECT_EQ(admin.Exec1("CREATE DATABASE d2").sqlstate, "42P04");
  ASSERT_TRUE(db.Restart()) << db.Log();
  PgConn again(db.ConnInfo());
  auto relisted = again.Exec1("SHOW DATABASES");
  EXPECT_EQ(relisted.rows.size(), static_cast<std::size_t>(kDatabases));
  PgConn d1(db.ConnInfo("d1"));
  EXPECT_EQ(d1.Exec1("SHOW TABLES").rows.size(), 0u);  // made anew, empty
}

}  // namespace
}  // namespace ravo::testsupport
