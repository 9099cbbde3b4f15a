/*
 * Serves the console UI from a file set: a path is cleaned, looked up, and answered with the file
 * or else the entry page. The first ServeSPA only supplies the embedded set to the second, which
 * does the work.
 */
#include "panel/webui/spa.hpp"

namespace ravo::panel {

namespace asio = boost::asio;

// Defined by the source that cmake/embed.cmake generates from the built console UI.
webui::FileSet webFS();

http::Handler ServeSPA() { return ServeSPA(webFS()); }

http::Handler ServeSPA(webui::FileSet files) {
  return [files](http::Request& r) -> asio::awaitable<void> {
    // The leading slash is dropped because file names in the set have none; "/" becomes empty and
    // then index.html.
    std::string name = webui::CleanRooted(r.Path()).substr(1);
    if (name.empty()) name = "index.html";

    if (const auto* f = webui::Find(files, name)) {
      http::Response res;
      auto type = webui::TypeByExtension(name);
      // The contents are examined only when the extension tells nothing, as with assets/logo.
      if (type.empty()) type = webui::DetectType(f->data);
      res.headers.emplace_back("Content-Type", std::string(type));
      if (name == "index.html") res.headers.emplace_back("Cache-Control", "no-cache");
      res.body = std::string(f->data);
      co_await r.Respond(std::move(res));
      co_return;
    }

    const auto* index = webui::Find(files, "index.html");
    if (!index) {
      co_await r.Respond(500, "text/plain; charset=utf-8", "console UI is not built into this binary\n");
      co_return;
    }
    http::Response res;
    res.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    res.headers.emplace_back("Cache-Control", "no-cache");
    res.body = std::string(index->data);
    co_await r.Respond(std::move(res));
  };
}

}  // namespace ravo::panel
