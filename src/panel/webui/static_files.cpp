/*
 * Finds files by slash-separated path in a sorted set, normalises or checks such paths, and picks
 * a media type. Find and IsFolder binary-search the set, so both need it in ascending byte order
 * of path. CleanRooted turns whatever it is given into a rooted path, while ValidName only accepts
 * or refuses a relative one. TypeByExtension gives an empty view for an unknown extension;
 * DetectType has an answer for any bytes.
 */
#include "panel/webui/static_files.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ravo::webui {

const File* Find(FileSet files, std::string_view path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

bool IsFolder(FileSet files, std::string_view path) {
  if (path.empty()) return !files.empty();
  std::string prefix(path);
  // The slash keeps the match to whole segments: "asset" becomes "asset/", which "assets/a.js"
  // does not start with. Entries sharing a prefix sit together in the order, so checking the first
  // one not below it is enough.
  prefix += '/';
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                             [](const File& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path.substr(0, prefix.size()) == prefix;
}

std::string CleanRooted(std::string_view path) {
  std::vector<std::string_view> segs;
  while (!path.empty()) {
    auto slash = path.find('/');
    auto seg = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With no segment left to drop, ".." has no effect: "/a/../../b" pushes a, pops it, ignores
      // the second ".." and ends as "/b".
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (;;) {
    auto slash = name.find('/');
    auto seg = name.substr(0, slash);
    // A leading, doubled or trailing slash shows up here as an empty segment.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    name = name.substr(slash + 1);
  }
}

std::string_view TypeByExtension(std::string_view name) {
  auto last = name.rfind('/');
  // Directories go first, or the dot in "dir.js/a" would start an extension.
  if (last != std::string_view::npos) name = name.substr(last + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  for (const auto& [e, t] : kTypes) {
    if (e == ext) return t;
  }
  return {};
}

std::string_view DetectType(std::string_view data) {
  auto head = data.substr(0, 512);
  auto start = head.find_first_not_of(" \t\r\n\f");
  if (start != std::string_view::npos) {
    std::string lower(head.substr(start, 14));
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.starts_with("<!doctype html") || lower.starts_with("<html")) return "text/html; charset=utf-8";
  }
  for (unsigned char c : head) {
    // Bytes from 0x80 up pass, so UTF-8 text counts as text; a single NUL within the first 512
    // bytes makes the data binary.
    bool control = c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b;
    if (control || c == 0x7f) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace ravo::webui
