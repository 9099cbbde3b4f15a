// A real ravo-db shared by the store's integration tests, a runtime to run the store's
// coroutines on, and a raw engine session for looking behind the store's back.
#pragma once

#include "config/config.hpp"
#include "ravodb/ravodb.hpp"
#include "store/store.hpp"
#include "tests/support/engine_process.hpp"

#include "base/async.hpp"

#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ravo::storetest {

// Runs one awaitable to completion on a strand of rt.
template <typename T>
T run(base::Runtime& rt, boost::asio::awaitable<T> task) {
  return boost::asio::co_spawn(rt.Strand(), std::move(task), boost::asio::use_future).get();
}

class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return storetest::run(*rt_, std::move(task));
  }

  // The engine settings for anchor database db.
  static config::Engine engineFor(const std::string& db);
  // Installs an anchor in db (admin "admin") and opens the store on it.
  std::shared_ptr<store::Store> installAndOpen(const std::string& db);
  // A raw session on db, for checks that must not go through the store.
  std::shared_ptr<ravodb::Conn> raw(const std::string& db);
  // The rows of a query run on db.
  std::vector<ravodb::Cells> rows(const std::string& db, const std::string& sql);

  static std::unique_ptr<testsupport::EngineProcess> engine_;
  static std::unique_ptr<base::Runtime> rt_;
  base::Ctx ctx_ = base::Ctx::Background();
};

}  // namespace ravo::storetest
