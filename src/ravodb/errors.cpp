#include "ravodb/errors.hpp"

#include <string_view>

namespace ravo::ravodb {

const base::Error ErrExists = base::Error::Sentinel("ravodb: already exists");
const base::Error ErrNoDatabase = base::Error::Sentinel("ravodb: no such database");
const base::Error ErrRowsFeed = base::Error::Sentinel("ravodb: rows-table feed");
const base::Error ErrResyncInFull = base::Error::Sentinel("ravodb: cursor refused, resync in full");

base::Error classify(const base::Error& err) {
  const std::string& m = err.message();
  auto has = [&m](std::string_view s) { return m.find(s) != std::string::npos; };
  // The order matters: an answer naming r_rev and "already exist" is a rows-table refusal.
  const base::Error* sentinel = nullptr;
  if (has("resync in full")) {
    sentinel = &ErrResyncInFull;
  } else if (has("r_rev")) {
    sentinel = &ErrRowsFeed;
  } else if (has("no such database")) {
    sentinel = &ErrNoDatabase;
  } else if (has("already exist")) {
    sentinel = &ErrExists;
  }
  if (sentinel == nullptr || err.Is(*sentinel)) return err;
  // The engine's text stays the message: callers show it, and tests match by identity.
  return base::Error::Wrapped(m, *sentinel);
}

std::optional<base::Error> classify(const std::optional<base::Error>& err) {
  if (!err) return std::nullopt;
  return classify(*err);
}

base::Result<void> IgnoreExists(const base::Result<void>& r) {
  if (r) return base::Ok();
  if (classify(r.error()).Is(ErrExists)) return base::Ok();
  return r.error();
}

}  // namespace ravo::ravodb
