/*
 * Stateless rules for settled seqs, message text, retry delays, subject filters, the stored
 * session state and dead-letter copies; results depend only on the arguments. Settled seqs form a
 * sorted list of inclusive pairs that neither overlap nor touch. addRange and inRanges search it
 * by halving and so rely on that order, which decodeState restores from whatever pairs the stored
 * text holds. encodeState writes the JSON that decodeState reads back.
 */
#include "broker/logic.hpp"

#include "base/format.hpp"
#include "base/json.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>
#include <limits>

namespace ravo::broker {

// Adding 4 to {1,3},{5,7} first stretches the left pair to {1,4}, then swallows its neighbour,
// leaving {1,7}. Adding a seq already covered changes nothing.
void addRange(Ranges& ranges, std::int64_t seq) {
  // First pair whose high reaches seq − 1: the only pair seq can join.
  auto it = std::lower_bound(ranges.begin(), ranges.end(), seq,
                             [](const Range& r, std::int64_t s) { return r.second < s - 1; });
  if (it != ranges.end() && seq + 1 >= it->first) {
    it->first = std::min(it->first, seq);
    it->second = std::max(it->second, seq);
    auto next = it + 1;
    if (next != ranges.end() && it->second + 1 >= next->first) {
      it->second = std::max(it->second, next->second);
      ranges.erase(next);
    }
    return;
  }
  // The pair found, if any, starts above seq + 1, so inserting before it keeps the list sorted
  // with a gap on both sides.
  ranges.insert(it, Range{seq, seq});
}

// The first pair ending at or after seq is the only one that can contain it; seq lies in a hole
// when that pair starts later.
bool inRanges(const Ranges& ranges, std::int64_t seq) {
  auto it = std::lower_bound(ranges.begin(), ranges.end(), seq,
                             [](const Range& r, std::int64_t s) { return r.second < s; });
  return it != ranges.end() && seq >= it->first;
}

// Returns null for acceptable text, including an empty string; otherwise a phrase that
// checkMsgText puts after the field's name.
const char* textFieldFault(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c == 0) return "contains a NUL byte";
      ++p;
      continue;
    }
    // Lead byte: the sequence length and the range its second byte must fall in (which
    // rules out overlong forms, surrogates and code points above U+10FFFF).
    int n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return "is not valid UTF-8";
    }
    // Must come before the reads of p[1] and beyond, since a sequence may be cut off at the end of
    // the text.
    if (end - p < n) return "is not valid UTF-8";
    if (p[1] < lo || p[1] > hi) return "is not valid UTF-8";
    for (int i = 2; i < n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return "is not valid UTF-8";
    }
    p += n;
  }
  return nullptr;
}

// Reports the first faulty field in the order listed; the body is not checked.
base::Result<void> checkMsgText(const Msg& m) {
  const std::pair<const char*, const std::string*> fields[] = {
      {"subject", &m.Subject}, {"headers", &m.Headers}, {"idempotency key", &m.IdemKey}};
  for (const auto& [name, text] : fields) {
    if (const char* why = textFieldFault(*text)) return base::Errorf("message %s %s", name, why);
  }
  return base::Ok();
}

// The first attempt waits one unit and each further one doubles it: with a 1s unit, attempt 4
// waits 8s if the cap allows.
Clock::duration backoffDur(int attempts, Clock::duration unit, Clock::duration cap) {
  if (attempts <= 1) return std::min(unit, cap);
  Clock::duration d = unit;
  for (int i = 1; i < attempts; ++i) {
    d *= 2;
    // Stopping at the cap also keeps a large attempt count from doubling the duration until it
    // overflows.
    if (d >= cap) return cap;
  }
  return d;
}

bool matchSubject(std::string_view filter, std::string_view subject) {
  if (filter.empty()) return true;
  if (filter.size() >= 2 && filter.ends_with(".*")) {
    // The prefix keeps its dot, so "orders.*" takes "orders.eu" but not "orders", "orders." or
    // "orders.eu.x": exactly one non-empty token must follow.
    std::string_view prefix = filter.substr(0, filter.size() - 1);
    if (subject.size() <= prefix.size() || !subject.starts_with(prefix)) return false;
    return subject.substr(prefix.size()).find('.') == std::string_view::npos;
  }
  return filter == subject;
}

// Empty parts are left out, so an empty state becomes "{}". The pairs are written in the order
// given.
std::string encodeState(const subState& st) {
  // Keys of "att" in text order, as a JSON map is conventionally written.
  std::vector<std::pair<std::string, int>> att;
  att.reserve(st.att.size());
  for (const auto& [seq, n] : st.att) att.emplace_back(std::to_string(seq), n);
  std::sort(att.begin(), att.end());

  std::string out = "{";
  if (!att.empty()) {
    out += "\"att\":{";
    for (std::size_t i = 0; i < att.size(); ++i) {
      if (i) out += ',';
      out += '"' + att[i].first + "\":" + std::to_string(att[i].second);
    }
    out += '}';
  }
  if (!st.acked.empty()) {
    if (!att.empty()) out += ',';
    out += "\"acked\":[";
    for (std::size_t i = 0; i < st.acked.size(); ++i) {
      if (i) out += ',';
      out += '[' + std::to_string(st.acked[i].first) + ',' + std::to_string(st.acked[i].second) + ']';
    }
    out += ']';
  }
  out += '}';
  return out;
}

namespace {

bool asInt64(const boost::json::value& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  // The parser may hand over an unsigned value; it is taken only if it fits. Fractional numbers
  // are refused.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

bool parseDecimal(std::string_view s, std::int64_t& out) {
  // from_chars accepts a minus sign but no plus, so one leading plus is removed here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  // The whole key must be consumed: "12x" fails although its digits parse.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// A value of the wrong shape discards everything and yields an empty state, never a half-read one.
// Two flaws are milder: a key that is not a decimal number is skipped, and a pair with low above
// high is dropped.
subState decodeState(std::string_view raw) {
  subState st;
  if (raw.empty()) return st;
  auto parsed = base::ParseJSON(raw);
  if (!parsed || !parsed->is_object()) return {};
  const auto& obj = parsed->get_object();
  if (auto it = obj.find("att"); it != obj.end() && !it->value().is_null()) {
    if (!it->value().is_object()) return {};
    for (const auto& kv : it->value().get_object()) {
      std::int64_t n = 0;
      if (!asInt64(kv.value(), n) || n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max()) {
        return {};
      }
      std::int64_t seq = 0;
      if (!parseDecimal(kv.key(), seq)) continue;
      st.att[seq] = static_cast<int>(n);
    }
  }
  if (auto it = obj.find("acked"); it != obj.end() && !it->value().is_null()) {
    if (!it->value().is_array()) return {};
    Ranges rs;
    for (const auto& pair : it->value().get_array()) {
      if (!pair.is_array() || pair.get_array().size() != 2) return {};
      std::int64_t lo = 0, hi = 0;
      if (!asInt64(pair.get_array()[0], lo) || !asInt64(pair.get_array()[1], hi)) return {};
      if (lo <= hi) rs.emplace_back(lo, hi);
    }
    // Stored pairs may come in any order or overlap. Sorted by low end, each needs comparing only
    // with the last one kept: [5,6],[1,4] becomes {1,6}.
    std::sort(rs.begin(), rs.end());
    for (const auto& r : rs) {
      if (!st.acked.empty() && r.first <= st.acked.back().second + 1) {
        st.acked.back().second = std::max(st.acked.back().second, r.second);
      } else {
        st.acked.push_back(r);
      }
    }
  }
  return st;
}

bool isDLQTopic(std::string_view topic) { return topic.ends_with("__dlq") || topic.starts_with("dlq_"); }

// Carries the origin, headers and delivery count, but not the message body.
std::string dlqEnvelope(const Msg& m, int attempts, std::string_view topic, std::string_view sub) {
  boost::json::object o;
  o["attempts"] = attempts;
  o["headers"] = m.Headers;
  o["src_seq"] = m.Seq;
  o["src_sub"] = sub;
  o["src_topic"] = topic;
  return base::Marshal(o);
}

// Built without the attempt count, so repeated copies of one message for the same topic and
// subscription get the same key.
std::string dlqIdemKey(std::string_view topic, std::string_view sub, std::int64_t seq) {
  return base::Sprintf("dlq-%s-%s-%d", topic, sub, seq);
}

}  // namespace ravo::broker
