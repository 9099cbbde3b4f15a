/*
 * Turns the escaped target of a request into a decoded path, query pairs and route values, and
 * adds answer helpers over the connection interface. The constructor and each reuse of the object
 * go through Reset, which drops the previous route values, so it has to run before the router adds
 * new ones. The decoding rules here are shared with the router, which checks a path's escapes once
 * and relies on that afterwards. The answer helpers build a Response and end in the connection's
 * own Respond.
 */
#include "http/request.hpp"

namespace ravo::http {

const base::Error ErrBodyTooLarge = base::Error::Sentinel("request body too large");

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Decodes in a single pass, so "%2541" gives "%41" and not "A". On false, out holds whatever was
// decoded before the bad escape. s must not view out, which is cleared first.
bool PercentDecodeTo(std::string& out, std::string_view s, bool plusIsSpace) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: "%4" has size 2 and fails at 0 + 2 >= 2, while "%41"
      // passes.
      if (i + 2 >= s.size()) return false;
      int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  if (!PercentDecodeTo(out, s, plusIsSpace)) return std::nullopt;
  return out;
}

// Applies the same test as PercentDecodeTo, so text accepted here cannot fail to decode later.
bool ValidEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) return false;
    i += 2;
  }
  return true;
}

Request::Request(Conn& conn, std::string_view rawPath, std::string_view rawQuery) { Reset(conn, rawPath, rawQuery); }

void Request::Reset(Conn& conn, std::string_view rawPath, std::string_view rawQuery) {
  conn_ = &conn;
  rawPath_.assign(rawPath);
  // A failed decode leaves partial text in path_, hence the fallback to the path as sent.
  if (!PercentDecodeTo(path_, rawPath, false)) path_.assign(rawPath);
  // Only the count drops; the old pairs stay in the vector so that AddPathValue can refill their
  // strings.
  nPathValues_ = 0;
  query_.clear();
  // Query parsing is lenient like the usual servers: a pair that does not decode is skipped.
  while (!rawQuery.empty()) {
    auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view{} : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // Splitting comes before decoding, so "a%3Db=c" gives the name "a=b" with value "c". Only the
    // first "=" separates: "a=b=c" has the value "b=c", and a bare "a" has an empty one.
    auto k = PercentDecode(pair.substr(0, eq), true);
    auto v = PercentDecode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
    if (!k || !v) continue;
    query_.emplace_back(std::move(*k), std::move(*v));
  }
}

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return {};
}

// Tells "?token=" from a missing token, which Query answers alike with an empty string.
bool Request::HasQuery(std::string_view name) const {
  for (const auto& kv : query_) {
    if (kv.first == name) return true;
  }
  return false;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (std::size_t i = 0; i < nPathValues_; ++i) {
    if (pathValues_[i].first == name) return pathValues_[i].second;
  }
  return {};
}

void Request::AddPathValue(std::string_view name, std::string_view rawValue) {
  if (nPathValues_ == pathValues_.size()) pathValues_.emplace_back();
  auto& [k, v] = pathValues_[nPathValues_++];
  k.assign(name);
  // The result is dropped because the caller vouches for the escapes; Router::Serve does so
  // through SplitRaw.
  PercentDecodeTo(v, rawValue, false);
}

asio::awaitable<base::Result<void>> Request::Respond(int status, std::string contentType, std::string body) {
  Response r;
  r.status = status;
  if (!contentType.empty()) r.headers.emplace_back("Content-Type", std::move(contentType));
  r.body = std::move(body);
  return conn_->Respond(std::move(r));
}

asio::awaitable<base::Result<void>> Request::Conn::Reply(int status, std::string_view contentType,
                                                       std::string_view body) {
  Response r;
  r.status = status;
  if (!contentType.empty()) r.headers.emplace_back(std::string("Content-Type"), std::string(contentType));
  r.body = std::string(body);
  co_return co_await Respond(std::move(r));
}

bool Request::IsWebSocketUpgrade() const {
  if (Method() != "GET") return false;
  // Looks for a whole entry in a comma-separated list: in "keep-alive, Upgrade" the first entry
  // fails, then the second matches once its leading space is trimmed.
  auto hasToken = [](std::string_view v, std::string_view tok) {
    while (!v.empty()) {
      auto c = v.find(',');
      auto part = v.substr(0, c);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (IEquals(part, tok)) return true;
      if (c == std::string_view::npos) break;
      v.remove_prefix(c + 1);
    }
    return false;
  };
  return hasToken(Header("Connection"), "upgrade") && hasToken(Header("Upgrade"), "websocket");
}

}  // namespace ravo::http
