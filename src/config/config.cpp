/*
 * Loads the configuration from a JSON file over the defaults of Config, writes it back as indented
 * JSON, and checks the mandatory fields. Load reads the whole file, parses it and walks the object
 * through a table that maps each key to a lambda, which checks the JSON type and stores the value;
 * the nested engine object goes through a table of its own. The first failure ends decoding, and
 * Load puts the file's path in front of parse and decode errors. Load does not call Validate, so
 * an incomplete configuration loads without error and the caller has to check it separately.
 */
#include "config/config.hpp"

#include "base/format.hpp"
#include "base/json.hpp"

#include <boost/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace ravo::config {
namespace json = boost::json;
namespace {

// Integers and doubles share one name because the result goes into error messages, where JSON's
// own type names matter and not how the parser stored the number.
const char* kindName(json::kind k) {
  switch (k) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

// The message carries the kind of the value, not the value itself, so a mistyped engine.pass is
// not echoed.
base::Error wrongType(std::string_view field, const json::value& v, std::string_view want) {
  return base::Errorf("cannot decode %s into %s (want %s)", kindName(v.kind()), field, want);
}

// An empty string is accepted and replaces the default, unlike null, which decodeObject skips
// before it gets here.
base::Result<void> decodeText(std::string_view field, const json::value& v, std::string& out) {
  if (!v.is_string()) return wrongType(field, v, "a string");
  out = std::string(v.get_string());
  return base::Ok();
}

base::Result<void> decodeBool(std::string_view field, const json::value& v, bool& out) {
  if (!v.is_bool()) return wrongType(field, v, "a boolean");
  out = v.get_bool();
  return base::Ok();
}

base::Result<void> decodeInt(std::string_view field, const json::value& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return base::Ok();
  }
  // Boost.JSON's parser picks uint64 only for integers above the int64 maximum, such as
  // 9223372036854775808, so this branch is always an overflow.
  if (v.is_uint64()) return base::Errorf("number %d out of range for %s", v.get_uint64(), field);
  // Anything written with a fraction or exponent arrives as a double and is refused even when
  // whole: 7 passes, 7.0 does not.
  if (v.is_double()) return base::Errorf("cannot decode number %s into %s (want an integer)", base::Marshal(v), field);
  return wrongType(field, v, "an integer");
}

// A field table maps a key, matched without regard to letter case, to its decoder. Members
// are applied in the file's order, so of two keys that differ only in case the later wins.
template <typename Table>
base::Result<void> decodeObject(std::string_view where, const json::value& v, const Table& table) {
  if (!v.is_object()) return wrongType(where, v, "an object");
  for (const auto& kv : v.get_object()) {
    if (kv.value().is_null()) continue;  // null keeps the default
    // A key that matches no entry falls through without an error, so a misspelled name leaves its
    // default in place.
    for (const auto& [key, apply] : table) {
      if (base::EqualFold(kv.key(), key)) {
        // Members applied before a failing one stay written in the target; Load returns the error
        // and drops that half-filled Config.
        RAVO_TRY(apply(kv.value()));
        break;
      }
    }
  }
  return base::Ok();
}

// Writes just the keys present, so "engine" followed by "Engine" merges field by field instead of
// the second object replacing the first.
base::Result<void> decodeEngine(const json::value& v, Engine& e) {
  using apply = std::function<base::Result<void>(const json::value&)>;
  const std::pair<std::string_view, apply> table[] = {
      {"addr", [&](const json::value& x) { return decodeText("engine.addr", x, e.Addr); }},
      {"user", [&](const json::value& x) { return decodeText("engine.user", x, e.User); }},
      {"pass", [&](const json::value& x) { return decodeText("engine.pass", x, e.Pass); }},
      {"db", [&](const json::value& x) { return decodeText("engine.db", x, e.DB); }},
      {"tls", [&](const json::value& x) { return decodeBool("engine.tls", x, e.TLS); }},
  };
  return decodeObject("engine", v, table);
}

base::Result<void> decodeConfig(const json::value& v, Config& c) {
  using apply = std::function<base::Result<void>(const json::value&)>;
  const std::pair<std::string_view, apply> table[] = {
      {"listen", [&](const json::value& x) { return decodeText("listen", x, c.Listen); }},
      {"public_url", [&](const json::value& x) { return decodeText("public_url", x, c.PublicURL); }},
      {"engine", [&](const json::value& x) { return decodeEngine(x, c.Engine); }},
      {"log_level", [&](const json::value& x) { return decodeText("log_level", x, c.LogLevel); }},
      {"insecure_cookies", [&](const json::value& x) { return decodeBool("insecure_cookies", x, c.InsecureCookies); }},
      {"amqp_listen", [&](const json::value& x) { return decodeText("amqp_listen", x, c.AMQPListen); }},
      {"amqp_queue_retention_days",
       [&](const json::value& x) { return decodeInt("amqp_queue_retention_days", x, c.AMQPQueueRetentionDays); }},
  };
  return decodeObject("the configuration", v, table);
}

// Reads the whole file; missing is reported as nullopt rather than as an error.
base::Result<std::optional<std::string>> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that does not exist counts as missing; a permission problem, for example, is
    // still an error.
    if (errno == ENOENT) return base::Value(std::optional<std::string>());
    return base::Error::FromCode({errno, boost::system::system_category()}, "open " + path);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Error::FromCode({err, boost::system::system_category()}, "read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return base::Value(std::optional<std::string>(std::move(data)));
}

}  // namespace

base::Result<Config> Load(const std::string& path) {
  Config c;
  RAVO_TRY_ASSIGN(auto data, readFile(path));
  // Returns before the adjustments below, so they apply only to values that came through a file.
  if (!data) return c;
  auto parsed = base::ParseJSON(*data);
  if (!parsed) return base::Errorf("config %s: %w", path, parsed.error());
  if (auto r = decodeConfig(*parsed, c); !r) return base::Errorf("config %s: %w", path, r.error());
  // Removes a single slash: a value ending in "//" keeps one.
  if (!c.PublicURL.empty() && c.PublicURL.back() == '/') c.PublicURL.pop_back();
  if (c.Engine.DB.empty()) c.Engine.DB = "main";
  // Zero and negative values become 7 too, so neither can be used to switch retention off.
  if (c.AMQPQueueRetentionDays <= 0) c.AMQPQueueRetentionDays = 7;
  return c;
}

base::Result<void> Save(const std::string& path, const Config& c) {
  // The keys here and below must match the decoding tables, or a saved value would be ignored on
  // the next Load. Every field is written, defaults included.
  json::object engine;
  engine["addr"] = c.Engine.Addr;
  engine["user"] = c.Engine.User;
  engine["pass"] = c.Engine.Pass;
  engine["db"] = c.Engine.DB;
  engine["tls"] = c.Engine.TLS;
  json::object o;
  o["listen"] = c.Listen;
  o["public_url"] = c.PublicURL;
  o["engine"] = std::move(engine);
  o["log_level"] = c.LogLevel;
  o["insecure_cookies"] = c.InsecureCookies;
  o["amqp_listen"] = c.AMQPListen;
  o["amqp_queue_retention_days"] = c.AMQPQueueRetentionDays;
  std::string data = base::Marshal(o, {.indent = 2}) + "\n";

  // The file holds the engine password in plain text, hence owner-only access; the mode takes
  // effect only when this call creates the file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::FromCode({errno, boost::system::system_category()}, "open " + path);
  std::size_t done = 0;
  while (done < data.size()) {
    // A write may take fewer bytes than asked: if 300 of 700 go out, the next round continues at
    // offset 300 with 400 left.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return base::Error::FromCode({err, boost::system::system_category()}, "write " + path);
    }
    done += static_cast<std::size_t>(n);
  }
  // The wizard restarts the process right after writing: the file must be on disk first.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return base::Error::FromCode({err, boost::system::system_category()}, "sync " + path);
  }
  // Checked here because close can still report a failed write; the error paths above ignore its
  // result and return the earlier error.
  if (::close(fd) != 0) return base::Error::FromCode({errno, boost::system::system_category()}, "close " + path);
  return base::Ok();
}

// Tests presence only, not whether the addresses are well formed, and reports the first gap. An
// explicit "listen": "" in the file overrides any default and is caught here.
base::Result<void> Validate(const Config& c) {
  if (c.Engine.Addr.empty()) return base::Error("engine.addr is required: everything durable lives in ravo-db");
  if (c.Listen.empty()) return base::Error("listen is required");
  return base::Ok();
}

}  // namespace ravo::config
