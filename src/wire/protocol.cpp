#include "wire/protocol.hpp"

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cctype>
#include <charconv>
#include <limits>

namespace ravo::wire {

namespace json = boost::json;

std::optional<std::string_view> bearerFromHeader(std::string_view authorization) {
  if (authorization.size() > 6 && authorization.substr(0, 7) == "Bearer ") return authorization.substr(7);
  return std::nullopt;
}

std::string bearerFrom(std::string_view authorization, std::string_view tokenParam) {
  return std::string(bearerFromHeader(authorization).value_or(tokenParam));
}

base::Result<void> checkHeaders(std::string_view h) {
  if (h.empty()) return base::Ok();
  auto v = base::ParseJSON(h);
  if (!v || !v->is_object()) return base::Error("headers must be a JSON object");
  // Duplicate keys count once, as a map would hold them.
  const auto& o = v->get_object();
  if (o.size() > kMaxHeaderKeys) return base::Errorf("headers has %d keys (max %d)", o.size(), kMaxHeaderKeys);
  return base::Ok();
}

// Searches anywhere in the message, so a prefix such as "store: " does no harm. The result hangs
// on the wording of errors raised elsewhere, for example "no vhost named" in the store.
std::string attachErrCode(const base::Error& err) {
  const auto& m = err.message();
  for (const char* w : {"no topic", "no vhost", "no subscription"}) {
    if (m.find(w) != std::string::npos) return "notfound";
  }
  return "unavailable";
}

base::Result<std::string> newWorkerID() {
  auto b = base::RandomBytes(6);
  if (!b) return b.error();
  // Names the value side explicitly, so the hex text can't be taken for an error.
  return base::Result<std::string>(boost::system::in_place_value, base::HexEncode(*b));
}

std::string errBody(std::string_view msg) { return "{\"error\":" + base::Quote(msg) + "}"; }

std::string jsonBody(const json::value& v) { return base::Marshal(v) + "\n"; }

namespace {

std::string sorted(const json::object& o) { return base::Marshal(o, {.sortKeys = true}); }

}  // namespace

std::string helloFrame(std::int64_t cursor, std::int64_t epoch, std::string_view sub, std::string_view topic,
                       std::string_view vhost) {
  return sorted({{"cursor", cursor}, {"epoch", epoch}, {"sub", sub}, {"t", "hello"}, {"topic", topic}, {"vhost", vhost}});
}

// Every delivery's frame, so it is written directly, keys in sorted order, the same text
// sorted() makes of the object (a test pins the two together).
void msgFrameTo(std::string& out, const broker::Msg& m, int attempt) {
  out.clear();
  // An estimate, not a bound: escaping can make the text longer, and the string then grows as
  // usual.
  out.reserve(96 + m.Headers.size() + m.IdemKey.size() + m.Subject.size());
  // The longest 64-bit value, -9223372036854775808, takes 20 characters, so to_chars always has
  // room and ec needs no check.
  char num[24];
  auto appendInt = [&](std::int64_t v) {
    auto [end, ec] = std::to_chars(num, num + sizeof num, v);
    out.append(num, end);
  };
  out += "{\"attempt\":";
  appendInt(attempt);
  out += ",\"headers\":";
  // Headers travel as a JSON string, not as a nested object: {"k":1} is sent as "{\"k\":1}".
  base::AppendJSONString(out, m.Headers);
  out += ",\"idem\":";
  base::AppendJSONString(out, m.IdemKey);
  out += ",\"seq\":";
  appendInt(m.Seq);
  out += ",\"subject\":";
  base::AppendJSONString(out, m.Subject);
  out += ",\"t\":\"msg\",\"ts\":";
  appendInt(m.TS);
  out += '}';
}

std::string msgFrame(const broker::Msg& m, int attempt) {
  std::string out;
  msgFrameTo(out, m, attempt);
  return out;
}

std::string errorFrame(std::string_view code, std::string_view err) {
  return sorted({{"code", code}, {"error", err}, {"t", "error"}});
}

namespace {

// Null succeeds without touching *out, so the field keeps its default of 0.
bool asInt64(const json::value& v, std::int64_t* out) {
  if (v.is_null()) return true;
  if (v.is_int64()) {
    *out = v.get_int64();
    return true;
  }
  // Keeps a large unsigned value from wrapping to a negative one: 9223372036854775808 is one above
  // the maximum and is refused.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    *out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  return false;  // a fraction, an exponent form, a text, a bool, an array or an object
}

}  // namespace

namespace {

// The plain form clients send every frame in: an object of the four keys in lowercase, at most
// once each, with no space, a type of ASCII letters and integers without sign or leading zero
// (at most 18 digits). That decodes here without a JSON document; anything else (nothing is
// refused) goes to the general decoder, which gives the same answer for this form.
bool decodePlain(std::string_view s, controlFrame* f) {
  std::size_t i = 0;
  auto at = [&](char c) { return i < s.size() && s[i] == c; };
  if (!at('{')) return false;
  ++i;
  unsigned seen = 0;
  for (;;) {
    if (!at('"')) return false;
    std::size_t k = ++i;
    while (i < s.size() && s[i] >= 'a' && s[i] <= 'z') ++i;
    std::string_view key = s.substr(k, i - k);
    if (!at('"')) return false;
    ++i;
    if (!at(':')) return false;
    ++i;
    unsigned bit;
    std::int64_t* num = nullptr;
    if (key == "t") {
      bit = 1;
    } else if (key == "n") {
      bit = 2, num = &f->N;
    } else if (key == "seq") {
      bit = 4, num = &f->Seq;
    } else if (key == "attempt") {
      bit = 8, num = &f->Attempt;
    } else {
      return false;
    }
    if (seen & bit) return false;
    seen |= bit;
    if (num == nullptr) {
      if (!at('"')) return false;
      std::size_t v = ++i;
      while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || (s[i] >= 'A' && s[i] <= 'Z'))) ++i;
      if (!at('"')) return false;
      f->T.assign(s.data() + v, i - v);
      ++i;
    } else {
      std::size_t v = i;
      std::int64_t n = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (i - v == 18) return false;  // a 19th digit: the general decoder checks the range
        n = n * 10 + (s[i++] - '0');
      }
      std::size_t digits = i - v;
      if (digits == 0 || (digits > 1 && s[v] == '0')) return false;
      *num = n;
    }
    if (at('}')) return i + 1 == s.size();
    if (!at(',')) return false;
    ++i;
  }
}

}  // namespace

std::optional<controlFrame> decodeControlFrame(std::string_view text) {
  controlFrame f;
  if (decodePlain(text, &f)) return f;
  return decodeControlFrameJSON(text);
}

std::optional<controlFrame> decodeControlFrameJSON(std::string_view text) {
  auto v = base::ParseJSON(text);
  if (!v) return std::nullopt;
  controlFrame f;
  if (v->is_null()) return f;
  if (!v->is_object()) return std::nullopt;
  static constexpr std::string_view kKeys[] = {"t", "n", "seq", "attempt"};
  for (std::size_t k = 0; k < 4; ++k) {
    // The exact key wins over a case-insensitive one; among equals, the last one counts.
    const json::value* found = nullptr;
    bool exact = false;
    for (const auto& kv : v->get_object()) {
      std::string_view key(kv.key().data(), kv.key().size());
      if (key == kKeys[k]) {
        found = &kv.value();
        exact = true;
      } else if (!exact && base::EqualFold(key, kKeys[k])) {
        found = &kv.value();
      }
    }
    if (!found) continue;
    switch (k) {
      case 0:
        if (found->is_null()) break;
        if (!found->is_string()) return std::nullopt;
        f.T = std::string(found->get_string().data(), found->get_string().size());
        break;
      case 1:
        if (!asInt64(*found, &f.N)) return std::nullopt;
        break;
      case 2:
        if (!asInt64(*found, &f.Seq)) return std::nullopt;
        break;
      case 3:
        if (!asInt64(*found, &f.Attempt)) return std::nullopt;
        break;
    }
  }
  return f;
}

}  // namespace ravo::wire
