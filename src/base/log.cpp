/*
 * Turns a level, a message and attributes into one line of key=value text and writes it to the
 * logger's stream. Records below the level are dropped before any formatting, and the mutex is
 * held just for the write and flush. The default logger has its own mutex and is handed out as a
 * shared_ptr copy, so a caller still logging keeps the old one alive when it is replaced.
 */
#include "base/log.hpp"

#include "base/format.hpp"

#include <atomic>
#include <chrono>
#include <ctime>

namespace ravo::base {
namespace {

bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  // Unsigned matters: as signed char, bytes from 0x80 up would be negative, pass the <= ' ' test
  // and force quotes around all UTF-8 text.
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f || c == '\\') return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view v) {
  if (needsQuote(v)) out += Quote(v);
  else out.append(v);
}

std::string nowText() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  // gmtime_r fills the local tm, so threads formatting at once share no buffer; UTC matches the Z
  // suffix.
  gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::shared_ptr<Logger>& defaultSlot() {
  static std::shared_ptr<Logger> l = std::make_shared<Logger>();
  return l;
}
std::mutex& defaultMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string LevelName(int level) {
  // Level 2 gives INFO+2 and 9 gives ERROR+1; -6 gives DEBUG-2, where to_string supplies the sign.
  auto named = [](const char* name, int delta) {
    if (delta == 0) return std::string(name);
    return std::string(name) + (delta > 0 ? "+" : "") + std::to_string(delta);
  };
  if (level < 0) return named("DEBUG", level + 4);
  if (level < 4) return named("INFO", level);
  if (level < 8) return named("WARN", level - 4);
  return named("ERROR", level - 8);
}

Logger::Logger(int level, std::FILE* out) : level_(level), out_(out) {}

std::string Logger::FormatRecord(int level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::string line = "time=" + nowText() + " level=" + LevelName(level) + " msg=";
  appendValue(line, msg);
  for (const auto& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    appendValue(line, a.value);
  }
  return line;
}

void Logger::Log(int level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line = FormatRecord(level, msg, attrs);
  line += '\n';
  std::lock_guard lk(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

std::shared_ptr<Logger> DefaultLogger() {
  std::lock_guard lk(defaultMu());
  return defaultSlot();
}

void SetDefaultLogger(std::shared_ptr<Logger> l) {
  std::lock_guard lk(defaultMu());
  defaultSlot() = std::move(l);
}

}  // namespace ravo::base
