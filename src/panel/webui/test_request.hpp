// Runs a handler on one GET request and returns its answer, for the UI handlers' tests. The
// handlers only read the method, path, target and headers and answer with Respond.
#pragma once

#include "http/request.hpp"
#include "http/websocket.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <string_view>

namespace ravo::webui::testing {

namespace asio = boost::asio;

// In-memory connection for one request: it serves the method, target and headers given at
// construction and keeps the answer in a public field that Serve reads after the handler has run.
// Streaming and upgrades fail with an error result.
class RecordingConn : public http::Request::Conn {
 public:
  RecordingConn(std::string method, std::string target, http::Headers headers)
      : method_(std::move(method)), target_(std::move(target)), headers_(std::move(headers)) {}

  std::string_view Method() const override { return method_; }
  std::string_view Target() const override { return target_; }
  // Names match without regard to case and the first of duplicates wins. The view points into
  // headers_, so it lasts only as long as this object. An absent header and an empty one both give
  // an empty view; HasHeader tells them apart.
  std::string_view Header(std::string_view name) const override {
    for (const auto& [k, v] : headers_) {
      if (Same(k, name)) return v;
    }
    return {};
  }
  bool HasHeader(std::string_view name) const override {
    for (const auto& kv : headers_) {
      if (Same(kv.first, name)) return true;
    }
    return false;
  }
  std::optional<std::uint64_t> ContentLength() const override { return std::nullopt; }
  std::string RemoteAddr() const override { return "127.0.0.1:40000"; }
  asio::awaitable<base::Result<std::string>> ReadBody(std::size_t) override { co_return base::Value(std::string()); }
  asio::awaitable<base::Result<void>> Respond(http::Response r) override {
    // A later call replaces the recorded response.
    response = std::move(r);
    answered_ = true;
    co_return base::Ok();
  }
  asio::awaitable<base::Result<void>> StartStream(int, http::Headers) override {
    co_return base::Error("not supported here");
  }
  asio::awaitable<base::Result<void>> WriteChunk(std::string_view) override { co_return base::Error("not supported here"); }
  asio::awaitable<base::Result<std::unique_ptr<http::WebSocket>>> Upgrade(asio::any_io_executor) override {
    co_return base::Error("not supported here");
  }
  bool Answered() const override { return answered_; }

  http::Response response;

 private:
  static bool Same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The casts matter: std::tolower is undefined for a negative char value.
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }
  std::string method_, target_;
  http::Headers headers_;
  bool answered_ = false;
};

// Header value of a response; "(none)" when absent, so tests can expect absence by value.
inline std::string HeaderOf(const http::Response& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    // Exact, case-sensitive match, unlike RecordingConn::Header; the first of duplicates is
    // returned.
    if (k == name) return v;
  }
  return "(none)";
}

inline http::Response Serve(const http::Handler& h, std::string target, http::Headers headers = {},
                          std::string method = "GET") {
  auto q = target.find('?');
  // Without a '?', q is npos and substr takes the whole target. "/a?x=1?y" splits at the first '?'
  // into "/a" and "x=1?y".
  std::string rawPath = target.substr(0, q);
  std::string rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  RecordingConn conn(method, target, std::move(headers));
  http::Request req(conn, rawPath, rawQuery);
  // Declared after conn and req, so it is destroyed first: a coroutine still suspended goes away
  // while both exist.
  asio::io_context io;
  asio::co_spawn(io, h(req), asio::detached);
  // Runs the handler on this thread until no work is left. A handler that never calls Respond
  // leaves the default-constructed response.
  io.run();
  return conn.response;
}

}  // namespace ravo::webui::testing
