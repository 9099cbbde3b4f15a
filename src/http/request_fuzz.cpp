// Fuzz target for what the HTTP layer makes of a request target and its credentials: the
// percent-decoding, the query split of a Request, the router's path split and the bearer rule.
// The input is a request target; after a first newline comes an Authorization header value.
#include "http/request.hpp"
#include "http/router.hpp"
#include "wire/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace ravo;

// Only what the Request constructor and its query accessors touch.
class NoConn final : public http::Request::Conn {
 public:
  std::string_view Method() const override { return "GET"; }
  std::string_view Target() const override { return {}; }
  std::string_view Header(std::string_view) const override { return {}; }
  bool HasHeader(std::string_view) const override { return false; }
  std::optional<std::uint64_t> ContentLength() const override { return std::nullopt; }
  std::string RemoteAddr() const override { return {}; }
  http::asio::awaitable<base::Result<std::string>> ReadBody(std::size_t) override { std::abort(); }
  http::asio::awaitable<base::Result<void>> Respond(http::Response) override { std::abort(); }
  http::asio::awaitable<base::Result<void>> StartStream(int, http::Headers) override { std::abort(); }
  http::asio::awaitable<base::Result<void>> WriteChunk(std::string_view) override { std::abort(); }
  http::asio::awaitable<base::Result<std::unique_ptr<http::WebSocket>>> Upgrade(http::asio::any_io_executor) override { std::abort(); }
  bool Answered() const override { return false; }
};

std::string escapeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back('%');
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string_view target = in.substr(0, nl);
  std::string_view auth = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);

  // The server splits the target at the first "?".
  auto q = target.find('?');
  std::string_view rawPath = target.substr(0, q);
  std::string_view rawQuery = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);

  for (bool plus : {false, true}) {
    auto d = http::PercentDecode(target, plus);
    if (d && d->size() > target.size()) __builtin_trap();
    // Every byte escaped comes back as itself.
    if (http::PercentDecode(escapeAll(target), plus) != std::optional<std::string>(target)) __builtin_trap();
  }

  NoConn conn;
  http::Request r(conn, rawPath, rawQuery);
  for (const auto& [k, v] : r.QueryParams()) {
    if (!r.HasQuery(k)) __builtin_trap();
    (void)v;
  }
  std::string token = r.Query("token");

  for (bool decode : {false, true}) {
    bool trailing = false;
    auto segs = http::SplitPath(rawPath, decode, &trailing);
    if (!decode && !segs) __builtin_trap();  // only a bad escape fails
    if (segs && !decode) {
      for (const auto& s : *segs) {
        if (s.find('/') != std::string::npos) __builtin_trap();
      }
    }
  }

  std::string bearer = wire::bearerFrom(auth, token);
  if (bearer.size() > auth.size() && bearer != token) __builtin_trap();
  return 0;
}
