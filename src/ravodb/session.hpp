// The libpq session under a Conn, driven by Asio: libpq runs in non-blocking mode and every
// wait is a readiness wait on its socket, so no I/O thread ever blocks inside libpq.
#pragma once

#include "ravodb/conn.hpp"

#include "base/ctx.hpp"
#include "base/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace ravo::ravodb {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// What an operation raced by base::Await answers: a Result inside a Result would be
// ambiguous to build, so the inner one travels in a box.
// Not constructible from an Error (that is what makes the outer Result unambiguous).
template <typename T>
struct Outcome {
  Outcome(std::in_place_t, base::Result<T> v) : r(std::move(v)) {}
  base::Result<T> r;
};

struct Conn::Session {
  explicit Session(asio::any_io_executor ex) : sd(std::move(ex)) {}
  ~Session() { close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // True while libpq holds an open, healthy session.
  bool alive() const { return pg != nullptr && PQstatus(pg) == CONNECTION_OK; }
  // Ends the session. The descriptor is released, never closed: the socket is libpq's.
  void close();
  // The run-time parameter, empty when the engine did not report it.
  std::string parameter(const char* name) const;

  // Moves every notification libpq has read into the pending count.
  void drainNotifies();

  // Sends text and collects every result up to the end of the answer. A failure here is a
  // transport failure (the session is then unusable); statement errors come back as
  // PGRES_FATAL_ERROR results.
  asio::awaitable<Outcome<std::vector<ResultPtr>>> exchange(std::string text);
  // Waits until at least one notification is pending.
  asio::awaitable<Outcome<void>> awaitNotify();

  PGconn* pg = nullptr;
  asio::posix::stream_descriptor sd;  // registered on libpq's socket, never owning it
  std::size_t notifies = 0;           // notifications read but not yet waited for
};

// Opens a session to cfg (address resolved asynchronously, then libpq's connect state
// machine polled on the socket). Ends with ctx's error when ctx ends first.
asio::awaitable<base::Result<std::shared_ptr<Conn::Session>>> openSession(const base::Ctx& ctx, const Config& cfg);

// The engine's error of a failed result: "ERROR: <message> (SQLSTATE <code>)".
base::Error resultError(const PGresult* r);

// The durability mode in a SHOW DURABILITY answer: the first cell, trimmed (empty when it
// is not text); "ravodb: empty SHOW DURABILITY answer" without one.
base::Result<std::string> durabilityOf(const ResultSet& rs);
// The gate of Config::AssertStrict: only exactly "strict" passes.
base::Result<void> strictGate(const std::string& db, const std::string& mode);

// Splits "host:port", "[v6]:port" or "host" (port 5432).
base::Result<std::pair<std::string, std::string>> splitAddr(const std::string& addr);

}  // namespace ravo::ravodb
