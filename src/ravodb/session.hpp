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

struct Conn::Session : std::enable_shared_from_this<Conn::Session> {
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

  // Ends a pending socket wait (the context watch's way of stopping an operation).
  void cancelWaits();

  // Sends text and collects every result up to the end of the answer. Statement errors come
  // back as PGRES_FATAL_ERROR results; a failure here is the transport's or the context's,
  // and once anything was sent it closes the session (its state is unknown).
  asio::awaitable<base::Result<std::vector<ResultPtr>>> exchange(const base::Ctx& ctx, std::string text);
  // Waits until at least one notification is pending, within ctx. The context ending keeps
  // the session; a transport failure closes it.
  asio::awaitable<base::Result<void>> awaitNotify(const base::Ctx& ctx);

  PGconn* pg = nullptr;
  asio::posix::stream_descriptor sd;  // registered on libpq's socket, never owning it
  std::size_t notifies = 0;           // notifications read but not yet waited for
};

// Opens a session to cfg (address resolved asynchronously, then libpq's connect state
// machine polled on the socket). Ends with ctx's error when ctx ends first.
asio::awaitable<base::Result<std::shared_ptr<Conn::Session>>> openSession(const base::Ctx& ctx, const Config& cfg);

// A batch's answer: every cell as text or null.
ResultSet textResult(const PGresult* r);
// A single statement's answer, cells decoded by the column type the engine reports;
// a cell that does not read as its type fails the whole answer.
base::Result<ResultSet> typedResult(const PGresult* r);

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
