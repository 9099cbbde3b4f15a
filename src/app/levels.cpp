/*
 * Turns a log level written as text, a name with an optional signed offset such as "warn" or
 * "info+2", into its integer value. levelFromText does the parsing and answers nullopt for
 * malformed text; parseLevel replaces that with Info, so a bad level setting does not stop its
 * caller.
 */
#include "app/levels.hpp"

#include "base/json.hpp"
#include "base/log.hpp"

#include <charconv>
#include <cstdint>

namespace ravo::app {

std::optional<int> levelFromText(std::string_view text) {
  std::string_view name = text, offset;
  // "debug-4" splits into "debug" and "-4". Text starting with a sign leaves an empty name, which
  // matches no level.
  if (auto i = text.find_first_of("+-"); i != std::string_view::npos) {
    name = text.substr(0, i);
    offset = text.substr(i);
  }
  int level;
  if (base::EqualFold(name, "debug")) level = static_cast<int>(base::Level::Debug);
  else if (base::EqualFold(name, "info")) level = static_cast<int>(base::Level::Info);
  else if (base::EqualFold(name, "warn")) level = static_cast<int>(base::Level::Warn);
  else if (base::EqualFold(name, "error")) level = static_cast<int>(base::Level::Error);
  else return std::nullopt;
  if (offset.empty()) return level;

  bool negative = offset[0] == '-';
  std::string_view digits = offset.substr(1);
  // from_chars accepts a minus sign itself, so without this check "info+-3" would parse.
  if (digits.empty() || digits[0] < '0' || digits[0] > '9') return std::nullopt;  // one sign only
  std::int32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check rejects trailing characters, as in "info+2x".
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Offsets beyond the int32 range do not parse (a level is a 32-bit integer); keep the
  // sum in range too.
  std::int64_t sum = std::int64_t{level} + (negative ? -std::int64_t{n} : std::int64_t{n});
  if (sum < INT32_MIN || sum > INT32_MAX) return std::nullopt;
  return static_cast<int>(sum);
}

int parseLevel(std::string_view text) {
  return levelFromText(text).value_or(static_cast<int>(base::Level::Info));
}

}  // namespace ravo::app
