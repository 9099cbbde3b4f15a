/*
 * Expands printf-style formats over typed arguments and builds errors from them. SprintfArgs walks
 * the format once, taking one argument per verb, and appendValue renders each by its stored type.
 * ErrorfArgs formats the message first, then walks the same format again to find which argument
 * belongs to the first %w. Quote backs %q and works on decoded UTF-8 sequences, so readable text
 * survives while broken bytes become escapes.
 */
#include "base/format.hpp"

#include <cstdio>

namespace ravo::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
std::size_t utf8Len(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n;
  if (c < 0x80) { cp = c; return 1; }
  if ((c >> 5) == 0x6) { n = 2; cp = c & 0x1f; }
  else if ((c >> 4) == 0xe) { n = 3; cp = c & 0x0f; }
  else if ((c >> 3) == 0x1e) { n = 4; cp = c & 0x07; }
  else return 0;
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // within bounds.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc >> 6) != 0x2) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. For example, C0 80 decodes to 0,
  // which is below 0x80 and so should have taken one byte.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
      (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}

// The stored type picks the rendering and the verb only refines it: x and q have special handling,
// while other verbs give the plain form, so %d with a text prints the text.
void appendValue(std::string& out, const FmtArg::Value& v, char verb) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          if (verb == 'q') out += Quote(x);
          else if (verb == 'x') {
            for (unsigned char c : x) { out += kHex[c >> 4]; out += kHex[c & 15]; }
          } else out.append(x);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          char buf[32];
          if (verb == 'x') {
            if constexpr (std::is_same_v<T, std::int64_t>) {
              // Adding 1 before negating avoids overflow for the smallest value: -2^63 becomes
              // 2^63 - 1, then 2^63 as unsigned, printed as -8000000000000000.
              if (x < 0) std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-(x + 1)) + 1);
              else std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(x));
            } else {
              std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(x));
            }
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(x));
          } else {
            std::snprintf(buf, sizeof buf, "%llu", static_cast<unsigned long long>(x));
          }
          out += verb == 'q' ? Quote(buf) : std::string(buf);
        } else if constexpr (std::is_same_v<T, double>) {
          char buf[64];
          std::snprintf(buf, sizeof buf, "%g", x);
          out += buf;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else {
          // What remains is an Error pointer; %w prints its message just as %s would.
          out += verb == 'q' ? Quote(x->message()) : x->message();
        }
      },
      v);
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t cp = 0;
    std::size_t n = utf8Len(s, i, cp);
    if (n == 0) {
      auto c = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      // Skips one byte only, so a valid sequence starting right after a bad byte is still
      // recognised.
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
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
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string SprintfArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto it = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    // A lone % at the very end has no verb and is copied as it stands.
    if (c != '%' || i + 1 == fmt.size()) {
      out += c;
      continue;
    }
    char verb = fmt[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (it == args.end()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    appendValue(out, it->value(), verb);
    ++it;
  }
  return out;
}

Error ErrorfArgs(std::string_view fmt, std::initializer_list<FmtArg> args) {
  std::string msg = SprintfArgs(fmt, args);
  // The cause is the argument consumed by the first %w verb.
  auto it = args.begin();
  // The argument stepping must match SprintfArgs: %% takes nothing and other verbs take one. For
  // "%s: %w" the iterator moves past the text and stands on the Error at %w.
  for (std::size_t i = 0; i + 1 < fmt.size() && it != args.end(); ++i) {
    if (fmt[i] != '%') continue;
    char verb = fmt[++i];
    if (verb == '%') continue;
    if (verb == 'w') {
      if (auto* e = std::get_if<const Error*>(&it->value())) return Error::Wrapped(std::move(msg), **e);
      // A first %w whose argument is not an Error ends the search, leaving a plain error without a
      // cause.
      break;
    }
    ++it;
  }
  return Error(std::move(msg));
}

}  // namespace ravo::base
