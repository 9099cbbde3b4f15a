// The console's JSON reading and writing.
#include "base/json.hpp"
#include "panel/internal.hpp"

#include <boost/json/stream_parser.hpp>

#include <climits>
#include <functional>

namespace ravo::panel {

namespace {

const base::Error errBadRequest("bad request");

// One decoder step per field kind; null leaves the zero value.
base::Result<void> take(const json::value& v, std::string& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return errBadRequest;
  out = std::string(v.get_string());
  return base::Ok();
}

base::Result<void> take(const json::value& v, bool& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_bool()) return errBadRequest;
  out = v.get_bool();
  return base::Ok();
}

// Boost.JSON parses a whole number as int64 when it fits and as uint64 only above that, so
// 9223372036854775808 arrives as uint64 and is refused. 7.0 arrives as a double and is refused
// too.
base::Result<void> take(const json::value& v, std::int64_t& out) {
  if (v.is_null()) return base::Ok();
  if (v.is_int64()) {
    out = v.get_int64();
    return base::Ok();
  }
  // Whole numbers only, and only those an int64 holds: "3.5" or 1e30 is not a day count.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return base::Ok();
  }
  return errBadRequest;
}

base::Result<void> take(const json::value& v, std::vector<std::string>& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return errBadRequest;
  // Collected aside so that out changes only once the whole array has proved good. The final move
  // replaces the old list and does not append to it.
  std::vector<std::string> names;
  for (const auto& e : v.get_array()) {
    std::string s;
    // A null element keeps its place as an empty string: ["a", null] gives two names, the second
    // empty.
    if (e.is_null()) {
      names.emplace_back();
      continue;
    }
    RAVO_TRY(take(e, s));
    names.push_back(std::move(s));
  }
  out = std::move(names);
  return base::Ok();
}

// Ties a key to the setter for one record member. Setters made by into() hold a reference to that
// member, so the record must outlive the field.
struct field {
  std::string_view key;
  std::function<base::Result<void>(const json::value&)> set;
};

// Applies each member of an object to the field whose key it matches in any letter case, in
// the body's order (a later duplicate wins). null decodes to the empty record.
base::Result<void> decodeObject(const json::value& v, std::initializer_list<field> fields) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return errBadRequest;
  for (const auto& m : v.get_object()) {
    std::string_view k(m.key().data(), m.key().size());
    const field* best = nullptr;
    for (const auto& f : fields) {
      // An exact match ends the search at once, while a match that differs in case is only
      // remembered, so an exact key later in the list still takes precedence.
      if (f.key == k) {
        best = &f;
        break;
      }
      if (!best && base::EqualFold(f.key, k)) best = &f;
    }
    // A setter that fails ends the decoding, with the members before it already stored. A null
    // sets nothing: {"name": "a", "NAME": null} leaves "a".
    if (best) RAVO_TRY(best->set(m.value()));
  }
  return base::Ok();
}

// The type of target selects the take overload at compile time, so a record member of a new type
// needs its own overload.
template <typename T>
auto into(T& target) {
  return [&target](const json::value& v) { return take(v, target); };
}

}  // namespace

base::Result<json::value> firstJSONValue(std::string_view body) {
  json::stream_parser p;
  boost::system::error_code ec;
  // write_some stops after the first complete value and leaves the rest unread, where write would
  // report the extra text as an error.
  p.write_some(body.data(), body.size(), ec);
  // A top-level number such as 42 might still have more digits, so the parser is not done until
  // finish() tells it the input is over. For text cut short, such as {"a":, finish() sets the
  // error.
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return base::Error("bad request: " + ec.message());
  if (!p.done()) return errBadRequest;
  return p.release();
}

// Both failures are answered here, so a caller that gets nullopt must return without responding.
// The parser's own message is dropped.
asio::awaitable<std::optional<json::value>> readBody(http::Request& r) {
  auto body = co_await r.ReadBody(kMaxBody);
  if (!body) {
    co_await writeErr(r, 400, "bad request");
    co_return std::nullopt;
  }
  auto v = firstJSONValue(*body);
  if (!v) {
    co_await writeErr(r, 400, "bad request");
    co_return std::nullopt;
  }
  co_return std::move(*v);
}

json::object member(std::string_view key, json::value v) {
  json::object o;
  o[key] = std::move(v);
  return o;
}

// r and v are references held across a suspension, so callers await the result in the same
// expression that builds the value.
asio::awaitable<void> writeJSON(http::Request& r, const json::value& v, http::Headers extra) {
  http::Response res;
  res.headers = std::move(extra);
  // Added after the extra headers, which therefore must not bring a Content-Type of their own.
  res.headers.emplace_back("Content-Type", "application/json");
  res.body = base::Marshal(v);
  res.body.push_back('\n');
  co_await r.Respond(std::move(res));
}

asio::awaitable<void> writeErr(http::Request& r, int status, std::string_view msg) {
  // msg is copied into the body before the first suspension, so the view need only last until
  // then.
  std::string body = base::ErrorJSON(msg);
  body.push_back('\n');
  co_await r.Respond(status, "application/json", std::move(body));
}

base::Result<tokenReq> decodeTokenReq(const json::value& v) {
  tokenReq q;
  // The setters write straight into q; if one fails, the half-filled record is dropped and the
  // error returned.
  RAVO_TRY(decodeObject(v, {{"name", into(q.name)}, {"all_vhosts", into(q.all_vhosts)}, {"vhosts", into(q.vhosts)}}));
  return q;
}

// Only types are checked: an empty name or a negative retention_days passes, and an absent
// retention_days looks the same as 0.
base::Result<vhostReq> decodeVhostReq(const json::value& v) {
  vhostReq q;
  RAVO_TRY(decodeObject(v, {{"name", into(q.name)},
                            {"retention_days", into(q.retention_days)},
                            {"description", into(q.description)}}));
  return q;
}

base::Result<topicReq> decodeTopicReq(const json::value& v) {
  topicReq q;
  RAVO_TRY(decodeObject(v, {{"vhost", into(q.vhost)},
                            {"name", into(q.name)},
                            {"retention_days", into(q.retention_days)},
                            {"description", into(q.description)}}));
  return q;
}

// Absent all_vhosts and vhosts come out as false and an empty list, so the caller cannot tell them
// from values sent that way.
base::Result<userReq> decodeUserReq(const json::value& v) {
  userReq q;
  RAVO_TRY(decodeObject(v, {{"username", into(q.username)},
                            {"password", into(q.password)},
                            {"role", into(q.role)},
                            {"all_vhosts", into(q.all_vhosts)},
                            {"vhosts", into(q.vhosts)}}));
  return q;
}

// A body of {} or null decodes without error to two empty strings, which login then handles like
// any other credentials.
base::Result<loginReq> decodeLoginReq(const json::value& v) {
  loginReq q;
  RAVO_TRY(decodeObject(v, {{"username", into(q.username)}, {"password", into(q.password)}}));
  return q;
}

}  // namespace ravo::panel
