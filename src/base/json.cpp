/*
 * Writes JSON values as text and parses text into them. On output, a recursive writer appends to
 * one string and sends keys and string values through the same escaping routine, which the
 * standalone string helpers share. On input, Boost's incremental parser feeds events to a handler
 * that assembles the result on a value stack. The handler converts fractional and exponent numbers
 * again from their text, while the writer emits their shortest exact form, so finite doubles keep
 * their value across repeated passes.
 */
#include "base/json.hpp"

#include "base/format.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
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
  // min is the smallest code point that needs n bytes, so this rejects overlong forms: E0 80 80
  // decodes to 0, below 0x800.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8Seq(s, i, cp);
    if (n == 0) {
      // Each undecodable byte becomes one replacement escape, so FF FE yields two. The original
      // bytes cannot be recovered from the output, but the JSON stays valid UTF-8.
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      // These two separators are legal in JSON but were line terminators in older JavaScript
      // string literals, so they are escaped.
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
  // JSON has no form for infinities or NaN, so they are written as null and do not survive a round
  // trip.
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  // Without a precision argument, to_chars gives the shortest text that reads back to the same
  // double, such as 0.1, and ignores the locale.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out.append(buf, r.ptr);
}

// Holds references to both the output string and the options, so it must not outlive either;
// Marshal uses it as a temporary within one statement.
class writer {
 public:
  writer(std::string& out, const MarshalOptions& o) : out_(out), opts_(o) {}

  // Recurses once per nesting level, so stack use grows with the value's depth; the depth argument
  // itself only sets the indentation.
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
    // Zero or negative indent means compact output, with neither line breaks nor padding. With
    // indent 2 at depth 3, the line starts with six spaces.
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
    // Empty containers skip this break and stay on one line as [] even when indenting.
    if (!a.empty()) newline(depth);
    out_ += ']';
  }

  void writeObject(const json::object& o, int depth) {
    // Sorting rearranges pointers, since the object is const and its members are costly to copy.
    // Without sortKeys they keep the object's own iteration order.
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

void AppendJSONString(std::string& out, std::string_view s) { appendString(out, s); }

std::string ErrorJSON(std::string_view msg) { return "{\"error\":" + JSONString(msg) + "}"; }

namespace {

// The parser's own handler, except for numbers with a fraction or an exponent: Boost's fast
// conversion can be a few units in the last place off, so a number read and written again
// drifted on every pass. Those are converted again from their text, correctly rounded.
struct preciseHandler {
  // basic_parser reads these limits from its handler type and requires them to exist.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  json::value_stack st;
  std::string number;  // the parts of a number split across writes

  // temp is where the value stack builds before it spills to the heap: a small document
  // (every control frame, most headers) parses with no allocation beyond its result.
  preciseHandler(unsigned char* temp, std::size_t n) : st(json::storage_ptr(), temp, n) {}

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  // The n members already lie on the stack as keys and values; this replaces them with a single
  // object. Arrays fold their n elements the same way.
  bool on_object_end(std::size_t n, json::error_code&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) {
    st.push_array(n);
    return true;
  }
  // Pieces of a long or escaped key gather on the stack until on_key pushes the last piece and
  // joins them. Strings follow the same pattern.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    // Integers need no second conversion, but collected parts must still be dropped, or they would
    // be put in front of the next fractional number.
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double d, json::string_view s, json::error_code&) {
    // s holds only the final piece. If "1.5" already came through on_number_part, s may be empty
    // and number still has the full text.
    number.append(s.data(), s.size());
    double exact = 0;
    // Out of range (overflow, underflow) keeps the parser's own value.
    auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), exact);
    // The new value counts only if the whole text was consumed.
    if (ec == std::errc() && p == number.data() + number.size()) d = exact;
    number.clear();
    st.push_double(d);
    return true;
  }
  bool on_bool(bool b, json::error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(json::error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

Result<json::value> ParseJSON(std::string_view text) {
  json::parse_options opts;
  // Nesting is bounded so hostile input cannot exhaust the stack of code that walks the
  // value recursively; real documents are far shallower.
  opts.max_depth = 512;
  // Declared before the parser because the value stack inside it uses this buffer until the parser
  // is destroyed.
  alignas(json::value) unsigned char temp[2048];
  json::basic_parser<preciseHandler> p(opts, temp, sizeof temp);
  // The value stack has to be reset before it can build a document.
  p.handler().st.reset();
  boost::system::error_code ec;
  // Passing true says more input may follow, so a top-level number such as 12 is left open at the
  // end of the text. The call returns how much it consumed, which reveals trailing data: "[]x"
  // stops at 2.
  std::size_t used = p.write_some(true, text.data(), text.size(), ec);
  if (!ec && used < text.size()) ec = json::error::extra_data;
  // Signals the end of input, which completes an open number and turns an unfinished document into
  // an error. For "[1" that error is reported at offset 2, the full length.
  if (!ec) p.write_some(false, nullptr, 0, ec);
  if (ec) return Errorf("%s at offset %d", ec.message(), used);
  return p.handler().st.release();
}

// Folds ASCII letters only; bytes outside A-Z must match exactly, so accented letters in different
// cases compare unequal.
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
