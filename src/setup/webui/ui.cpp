#include "setup/webui/ui.hpp"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

namespace ravo::setup {

namespace asio = boost::asio;

// Defined by the source that cmake/embed.cmake generates from the built installer UI.
webui::FileSet installerFS();

namespace {

struct ByteRange {
  std::size_t first = 0;
  std::size_t last = 0;  // inclusive
};

std::optional<std::uint64_t> ParseNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The outcome of a Range header against a body of size bytes: no header or one not worth
// honouring (a unit other than bytes, several ranges, a malformed one) means the whole body;
// a single satisfiable range means that part; otherwise the range is unsatisfiable.
enum class RangeKind { Whole, Part, Unsatisfiable };

RangeKind ParseRange(std::string_view header, std::size_t size, ByteRange& out) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeKind::Whole;
  auto ranges = header.substr(kUnit.size());
  while (!ranges.empty() && ranges.front() == ' ') ranges.remove_prefix(1);
  while (!ranges.empty() && ranges.back() == ' ') ranges.remove_suffix(1);
  if (ranges.find(',') != std::string_view::npos) return RangeKind::Whole;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return RangeKind::Whole;
  auto a = ranges.substr(0, dash);
  auto b = ranges.substr(dash + 1);
  if (a.empty()) {  // suffix: the last n bytes
    auto n = ParseNumber(b);
    if (!n) return RangeKind::Whole;
    if (*n == 0 || size == 0) return RangeKind::Unsatisfiable;
    std::size_t len = *n > size ? size : static_cast<std::size_t>(*n);
    out = {size - len, size - 1};
    return RangeKind::Part;
  }
  auto first = ParseNumber(a);
  if (!first) return RangeKind::Whole;
  std::optional<std::uint64_t> last;
  if (!b.empty()) {
    last = ParseNumber(b);
    if (!last || *last < *first) return RangeKind::Whole;
  }
  if (*first >= size) return RangeKind::Unsatisfiable;
  out.first = static_cast<std::size_t>(*first);
  out.last = !last || *last >= size ? size - 1 : static_cast<std::size_t>(*last);
  return RangeKind::Part;
}

asio::awaitable<void> Redirect(http::Request& r, std::string location) {
  auto q = r.Target().find('?');
  if (q != std::string_view::npos) location += r.Target().substr(q);
  http::Response res;
  res.status = 301;
  res.headers.emplace_back("Location", std::move(location));
  co_await r.Respond(std::move(res));
}

asio::awaitable<void> ServeFile(http::Request& r, std::string_view name, const webui::File& f) {
  http::Response res;
  auto type = webui::TypeByExtension(name);
  if (type.empty()) type = webui::DetectType(f.data);
  res.headers.emplace_back("Content-Type", std::string(type));
  res.headers.emplace_back("Accept-Ranges", "bytes");
  if (name == "index.html") res.headers.emplace_back("Cache-Control", "no-cache");

  ByteRange br;
  auto size = f.data.size();
  switch (r.HasHeader("Range") ? ParseRange(r.Header("Range"), size, br) : RangeKind::Whole) {
    case RangeKind::Whole:
      res.body = std::string(f.data);
      break;
    case RangeKind::Part:
      res.status = 206;
      res.headers.emplace_back("Content-Range", "bytes " + std::to_string(br.first) + "-" + std::to_string(br.last) +
                                                    "/" + std::to_string(size));
      res.body = std::string(f.data.substr(br.first, br.last - br.first + 1));
      break;
    case RangeKind::Unsatisfiable:
      res.status = 416;
      res.headers.clear();
      res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      res.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
      res.body = "invalid range: failed to overlap\n";
      break;
  }
  co_await r.Respond(std::move(res));
}

}  // namespace

http::Handler serveUI() { return serveUI(installerFS()); }

http::Handler serveUI(webui::FileSet files) {
  return [files](http::Request& r) -> asio::awaitable<void> {
    std::string_view path = r.Path();
    std::string_view name = path.substr(path.starts_with('/') ? 1 : 0);
    if (name.empty()) name = "index.html";
    // Only names in the strict relative form are looked up, so "..", "." and doubled or
    // trailing slashes never reach a file or folder; such paths get the entry page.
    bool valid = webui::ValidName(name);
    const webui::File* f = valid ? webui::Find(files, name) : nullptr;
    if (f) {
      if (path == "/index.html") {
        co_await Redirect(r, "/");
        co_return;
      }
      co_await ServeFile(r, name, *f);
      co_return;
    }
    if (valid && webui::IsFolder(files, name)) {
      co_await Redirect(r, r.RawPath() + "/");
      co_return;
    }
    const auto* index = webui::Find(files, "index.html");
    if (!index) {
      co_await r.Respond(404, "text/plain; charset=utf-8", "404 page not found\n");
      co_return;
    }
    co_await ServeFile(r, "index.html", *index);
  };
}

}  // namespace ravo::setup
