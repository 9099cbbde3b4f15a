// JSON writing and reading on Boost.JSON, in the form every interface of the system uses.
//
// Writing escapes '<', '>' and '&' as \u003c, \u003e and \u0026 (and U+2028, U+2029 as
// \u2028, \u2029), so JSON can be embedded in HTML and script safely; invalid UTF-8 in a text
// becomes U+FFFD. Objects keep their insertion order unless sorted keys are asked for.
//
//   boost::json::object o{{"seq", 7}, {"subject", "a<b"}};
//   base::Marshal(o)                         // {"seq":7,"subject":"a\u003cb"}
//   base::Marshal(o, {.indent = 2})          // two-space indentation, "key": value
//   base::ErrorJSON("no topic")              // {"error":"no topic"}
#pragma once

#include "base/result.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace ravo::base {

struct MarshalOptions {
  // Write every object's members sorted by key (byte order) instead of insertion order.
  bool sortKeys = false;
  // Spaces per nesting level; 0 writes the compact form. Indented output puts one member
  // or element per line, "key": value with one space, and empty {} / [] on one line.
  int indent = 0;
};

// Serialises v. Numbers: integers exactly, other numbers in their shortest round-trip form
// (a non-finite number, which JSON cannot carry, is written as null). No trailing newline.
std::string Marshal(const boost::json::value& v, const MarshalOptions& opts = {});

// The JSON string literal for s, with the quotes and the escaping above.
std::string JSONString(std::string_view s);
// The same literal appended to out, for writers that build a document in place.
void AppendJSONString(std::string& out, std::string_view s);

// The error body of every JSON API: {"error":"<msg>"} with no trailing newline.
std::string ErrorJSON(std::string_view msg);

// Parses one JSON text (surrounding whitespace allowed, nothing else after it). The error
// says what is wrong and where: "syntax error at offset 12".
Result<boost::json::value> ParseJSON(std::string_view text);

// ASCII case-insensitive comparison of object keys, for decoders that match field names
// without regard to letter case.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace ravo::base
