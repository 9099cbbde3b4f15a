// The process logger: one line per record on standard error,
//   time=2026-12-14T05:20:01.123Z level=INFO msg="ravo-murl listening" addr=127.0.0.1:9080
// Levels are integers: debug -4, info 0, warn 4, error 8; records below the logger's level
// are dropped. Values with spaces, quotes, '=' or control characters are quoted (%q), and
// errors go under the key "err".
#pragma once

#include "base/error.hpp"

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ravo::base {

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", with an offset from the nearest lower name ("INFO+2").
std::string LevelName(int level);

// One key=value attribute. Errors render their message.
struct Attr {
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const std::string& v) : key(std::move(k)), value(v) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Attr(std::string k, const Error& e) : key(std::move(k)), value(e.message()) {}
  Attr(std::string k, bool b) : key(std::move(k)), value(b ? "true" : "false") {}
  Attr(std::string k, std::int64_t n) : key(std::move(k)), value(std::to_string(n)) {}
  Attr(std::string k, std::uint64_t n) : key(std::move(k)), value(std::to_string(n)) {}
  Attr(std::string k, int n) : key(std::move(k)), value(std::to_string(n)) {}
  Attr(std::string k, unsigned n) : key(std::move(k)), value(std::to_string(n)) {}
  Attr(std::string k, long long n) : key(std::move(k)), value(std::to_string(n)) {}
  Attr(std::string k, unsigned long long n) : key(std::move(k)), value(std::to_string(n)) {}
  Attr(std::string k, double d) : key(std::move(k)), value(std::to_string(d)) {}
  std::string key;
  std::string value;
};

class Logger {
 public:
  // Writes to out (stderr by default) at the given minimum level.
  explicit Logger(int level = static_cast<int>(Level::Info), std::FILE* out = stderr);

  int level() const { return level_; }
  bool Enabled(int level) const { return level >= level_; }

  void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs = {});
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(-4, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(0, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(4, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(8, msg, attrs); }

  // Formats one record without the trailing newline (exposed for tests).
  static std::string FormatRecord(int level, std::string_view msg, std::initializer_list<Attr> attrs);

 private:
  int level_;
  std::FILE* out_;
  std::mutex mu_;  // one whole line per record
};

// The process-wide default logger (info, stderr until replaced).
std::shared_ptr<Logger> DefaultLogger();
void SetDefaultLogger(std::shared_ptr<Logger> l);

}  // namespace ravo::base
