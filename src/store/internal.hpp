// Helpers shared by the store's implementation files; not part of its interface.
#pragma once

#include "store/store.hpp"

#include "base/semaphore.hpp"
#include "config/config.hpp"
#include "ravodb/ravodb.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo::store {

using base::Ctx;
using base::Error;
using base::Result;
using ravodb::Cell;
using ravodb::Conn;

// Whole seconds since 1970, for every created column.
std::int64_t nowSeconds();

// The text of a cell, or empty text for any other cell.
std::string textOf(const Cell& c);
// True for a text cell.
bool isText(const Cell& c);

// The registry row with row[keyCol] == key: its rid, or nullopt. The engine is never asked
// to filter; the whole table is read and compared here.
Task<std::optional<std::string>> findRID(const Ctx& ctx, Conn& conn, std::string table,
                                         std::string keyCol, std::string key);
// Updates the row found by keyCol = key (every column but keyCol) or inserts one.
Task<void> upsertRegistry(const Ctx& ctx, Conn& conn, std::string table, std::string keyCol,
                          std::string key, std::map<std::string, Cell> row);
// key -> value of r_m_settings; a registry not created yet reads as empty.
Task<std::map<std::string, std::string>> readSettings(const Ctx& ctx, Conn& conn);
Task<void> setSetting(const Ctx& ctx, Conn& conn, std::string key, std::string value);
// Creates the registry tables and upgrades older ones.
Task<void> ensureSchema(const Ctx& ctx, Conn& conn);
// Install only: the user with role and hash, updated in place when present.
Task<void> upsertUser(const Ctx& ctx, Conn& conn, std::string username, std::string role, std::string hash);
// A short administrative session on the database named like the engine user, where
// databases are created, dropped and listed.
Task<std::shared_ptr<Conn>> maintenanceSession(const Ctx& ctx, const config::Engine& e);
// A session on db without the durability gate, for creating and dropping tables.
Task<std::shared_ptr<Conn>> adminSession(const Ctx& ctx, const config::Engine& e, std::string_view db);

// Closes a session when the scope ends, on every path.
class sessionCloser {
 public:
  explicit sessionCloser(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~sessionCloser() {
    if (c_) c_->Close();
  }
  sessionCloser(const sessionCloser&) = delete;
  sessionCloser& operator=(const sessionCloser&) = delete;

 private:
  std::shared_ptr<Conn> c_;
};

// The checkpoint pool: a fixed set of connections handed out one caller at a time. A
// caller that finds all of them busy waits on the semaphore without holding a thread.
struct Store::ckPool {
  ckPool(const asio::any_io_executor& ex, std::size_t size) : sem(ex, size) {}

  base::Semaphore sem;
  std::mutex mu;  // guards idle and closed; never held across a suspension
  std::vector<std::shared_ptr<Conn>> idle;
  bool closed = false;

  // Closes every idle connection; connections still lent out are closed when they return.
  void close();
};

// A connection borrowed from the pool; it goes back when the lease ends, whatever the
// caller's operation answered.
class ckLease {
 public:
  ckLease() = default;
  ckLease(std::shared_ptr<Store::ckPool> pool, std::shared_ptr<Conn> c, base::Semaphore::Permit p)
      : pool_(std::move(pool)), c_(std::move(c)), permit_(std::move(p)) {}
  ckLease(ckLease&&) = default;
  ckLease& operator=(ckLease&&) = delete;
  ~ckLease();

  Conn& operator*() const { return *c_; }
  Conn* operator->() const { return c_.get(); }

 private:
  std::shared_ptr<Store::ckPool> pool_;
  std::shared_ptr<Conn> c_;
  base::Semaphore::Permit permit_;  // released after the connection is back
};

// Waits (within ctx) for a free checkpoint connection.
Task<ckLease> withCkConn(const Ctx& ctx, std::shared_ptr<Store::ckPool> pool);

// Access to a Sub's row identity for the implementation.
struct subAccess {
  static void set(Sub& s, std::string rid, std::int64_t rev) {
    s.rid_ = std::move(rid);
    s.rev_ = rev;
  }
};

}  // namespace ravo::store
