#include "base/json.hpp"

#include "base/format.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

namespace ravo::base {
namespace json = boost::json;
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid (overlong forms,
// surrogates and code points above U+10FFFF are invalid).
std::size_t utf8Seq(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (b(i + k) & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8Seq(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      if (cp == 0x2028 || cp == 0x2029) {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    char c = s[i++];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[c & 15];
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[c & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

void appendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

class writer {
 public:
  writer(std::string& out, const MarshalOptions& o) : out_(out), opts_(o) {}

  void write(const json::value& v, int depth) {
    switch (v.kind()) {
      case json::kind::null: out_ += "null"; break;
      case json::kind::bool_: out_ += v.get_bool() ? "true" : "false"; break;
      case json::kind::int64: out_ += std::to_string(v.get_int64()); break;
      case json::kind::uint64: out_ += std::to_string(v.get_uint64()); break;
      case json::kind::double_: appendDouble(out_, v.get_double()); break;
      case json::kind::string: appendString(out_, v.get_string()); break;
      case json::kind::array: writeArray(v.get_array(), depth); break;
      case json::kind::object: writeObject(v.get_object(), depth); break;
    }
  }

 private:
  void newline(int depth) {
    if (opts_.indent <= 0) return;
    out_ += '\n';
    out_.append(static_cast<std::size_t>(opts_.indent) * static_cast<std::size_t>(depth), ' ');
  }

  void writeArray(const json::array& a, int depth) {
    out_ += '[';
    bool first = true;
    for (const auto& e : a) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      write(e, depth + 1);
    }
    if (!a.empty()) newline(depth);
    out_ += ']';
  }

  void writeObject(const json::object& o, int depth) {
    std::vector<const json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o) members.push_back(&kv);
    if (opts_.sortKeys) {
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
    }
    out_ += '{';
    bool first = true;
    for (const auto* kv : members) {
      if (!first) out_ += ',';
      first = false;
      newline(depth + 1);
      appendString(out_, kv->key());
      out_ += opts_.indent > 0 ? ": " : ":";
      write(kv->value(), depth + 1);
    }
    if (!members.empty()) newline(depth);
    out_ += '}';
  }

  std::string& out_;
  const MarshalOptions& opts_;
};

}  // namespace

std::string Marshal(const json::value& v, const MarshalOptions& opts) {
  std::string out;
  writer(out, opts).write(v, 0);
  return out;
}

std::string JSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendString(out, s);
  return out;
}

std::string ErrorJSON(std::string_view msg) { return "{\"error\":" + JSONString(msg) + "}"; }

Result<json::value> ParseJSON(std::string_view text) {
  json::parse_options opts;
  // Nesting is bounded so hostile input cannot exhaust the stack of code that walks the
  // value recursively; real documents are far shallower.
  opts.max_depth = 512;
  json::stream_parser p({}, opts);
  boost::system::error_code ec;
  std::size_t used = p.write(text.data(), text.size(), ec);
  if (!ec) p.finish(ec);
  if (ec) return Errorf("%s at offset %d", ec.message(), used);
  return p.release();
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace ravo::base
