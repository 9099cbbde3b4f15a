// The configuration file: one small JSON object saying where to listen, how to reach the
// storage engine that holds everything durable, and a few switches. The install wizard
// writes it; console mode and the subcommands read it. Nothing else on the server's own disk
// is configuration, and no environment variable is read.
#pragma once

#include "base/result.hpp"

#include <cstdint>
#include <string>

namespace ravo::config {

// How to reach the storage engine; handed unchanged to the registry store.
struct Engine {
  std::string Addr;  // host:port of the engine's PostgreSQL-protocol listener
  std::string User;
  std::string Pass;  // stored in the file as plain text: the file is written 0600
  std::string DB;    // anchor database; Load turns an empty name into "main"
  bool TLS = false;

  bool operator==(const Engine&) const = default;
};

// Member order is the key order of a saved file. A default-constructed Config holds the
// defaults that apply to keys absent from the file.
struct Config {
  std::string Listen = "127.0.0.1:9080";
  std::string PublicURL = "http://127.0.0.1:9080";
  config::Engine Engine;
  std::string LogLevel = "info";
  bool InsecureCookies = false;
  std::string AMQPListen;  // empty: no AMQP listener
  std::int64_t AMQPQueueRetentionDays = 7;

  bool operator==(const Config&) const = default;
};

// Reads the file at path over the defaults. A missing file is no error: it yields the
// defaults untouched (engine.db stays empty then). Keys match without regard to letter case;
// absent and null keys keep their defaults, present ones replace them even when empty;
// unknown keys are ignored. After decoding, one trailing "/" comes off public_url, an empty
// engine.db becomes "main" and a retention of 0 or less becomes 7.
// Errors: a read error as the system reports it ("open <path>: Permission denied"); bad
// JSON or a value of the wrong type as "config <path>: <what is wrong>".
base::Result<Config> Load(const std::string& path);

// Writes every field, in member order, as JSON indented by two spaces plus a final line
// feed. A new file gets permissions 0600; an existing one is truncated and keeps its own.
// The directory must exist. Errors come back as the system reports them.
base::Result<void> Save(const std::string& path, const Config& c);

// The checks console mode makes before it starts, stopping at the first failure: an
// engine address is required, then a listen address.
base::Result<void> Validate(const Config& c);

}  // namespace ravo::config
