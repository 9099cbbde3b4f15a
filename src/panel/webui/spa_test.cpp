#include "panel/webui/spa.hpp"

#include "panel/webui/test_request.hpp"

#include <gtest/gtest.h>


namespace ravo::panel {
namespace {

using webui::testing::HeaderOf;
using webui::testing::Serve;

constexpr std::string_view kIndex = "<!doctype html><title>RAVO Murl</title><div id=\"root\"></div>";
constexpr std::string_view kScript = "console.log(1)";
constexpr std::string_view kBinary{"\x89PNG\r\n\x1a\n\0\0", 10};

// Sorted by path, as the generated sets are.
const webui::File kFiles[] = {
    {"assets/index-abc123.css", "body{margin:0}"},
    {"assets/index-abc123.js", kScript},
    {"assets/logo", kBinary},
    {"index.html", kIndex},
    {"notes.TXT", "plain words"},
};

TEST(ServeSPA, AnswersFilesAndFallsBackToTheEntryPage) {
  struct Case {
    const char* method;
    const char* target;
    std::string_view body;
    const char* type;
    const char* cache;
  };
  const char* html = "text/html; charset=utf-8";
  const char* js = "text/javascript; charset=utf-8";
  const Case cases[] = {
      {"GET", "/", kIndex, html, "no-cache"},
      {"GET", "/index.html", kIndex, html, "no-cache"},
      // Client-side routes, unknown paths and API paths no route took.
      {"GET", "/vhosts", kIndex, html, "no-cache"},
      {"GET", "/vhosts/main/topics", kIndex, html, "no-cache"},
      {"DELETE", "/api/version", kIndex, html, "no-cache"},
      {"GET", "/api/nothing-here?x=1", kIndex, html, "no-cache"},
      // Hashed assets carry their type and no cache directive.
      {"GET", "/assets/index-abc123.js", kScript, js, "(none)"},
      {"HEAD", "/assets/index-abc123.js", kScript, js, "(none)"},
      {"GET", "/assets/index-abc123.css", "body{margin:0}", "text/css; charset=utf-8", "(none)"},
      {"GET", "/assets/index-abc123.js?v=2", kScript, js, "(none)"},
      // Extension letter case does not matter; a file without one is sniffed.
      {"GET", "/notes.TXT", "plain words", "text/plain; charset=utf-8", "(none)"},
      {"GET", "/assets/logo", kBinary, "application/octet-stream", "(none)"},
      // Folders and names that differ in case are not files.
      {"GET", "/assets", kIndex, html, "no-cache"},
      {"GET", "/assets/", kIndex, html, "no-cache"},
      {"GET", "/ASSETS/INDEX-ABC123.JS", kIndex, html, "no-cache"},
      // "." and ".." resolve inside the tree and never climb out of it.
      {"GET", "/assets/../index.html", kIndex, html, "no-cache"},
      {"GET", "/./assets/./index-abc123.js", kScript, js, "(none)"},
      {"GET", "/../../assets/index-abc123.js", kScript, js, "(none)"},
      {"GET", "/%2e%2e/%2E%2E/assets/index-abc123.js", kScript, js, "(none)"},
      {"GET", "/assets/..%2f..%2f..%2fetc/passwd", kIndex, html, "no-cache"},
      {"GET", "/../../../../etc/passwd", kIndex, html, "no-cache"},
      {"GET", "//assets//index-abc123.js", kScript, js, "(none)"},
  };
  auto h = ServeSPA(webui::FileSet(kFiles));
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = Serve(h, c.target, {}, c.method);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(HeaderOf(res, "Content-Type"), c.type);
    EXPECT_EQ(HeaderOf(res, "Cache-Control"), c.cache);
  }
}

TEST(ServeSPA, WithoutBuiltFilesEveryPathAnswers500) {
  auto h = ServeSPA(webui::FileSet{});
  for (const char* target : {"/", "/index.html", "/vhosts", "/assets/index-abc123.js"}) {
    SCOPED_TRACE(target);
    auto res = Serve(h, target);
    EXPECT_EQ(res.status, 500);
    EXPECT_EQ(res.body, "console UI is not built into this binary\n");
    EXPECT_EQ(HeaderOf(res, "Content-Type"), "text/plain; charset=utf-8");
  }
}

// The bundle built into this binary: the entry page names a script and a stylesheet under
// /assets/ by absolute paths, and both are served with their types.
TEST(ServeSPA, EmbeddedConsoleBundleIsComplete) {
  auto h = ServeSPA();
  auto index = Serve(h, "/");
  ASSERT_EQ(index.status, 200) << "the console UI bundle is missing from src/panel/webui/dist";
  EXPECT_NE(index.body.find("<title>RAVO Murl</title>"), std::string::npos);
  EXPECT_NE(index.body.find("<div id=\"root\"></div>"), std::string::npos);

  // The quoted value that follows `attr` (such as `src="`), or "" when absent.
  auto after = [&](std::string_view attr) {
    auto at = index.body.find(attr);
    if (at == std::string::npos) return std::string();
    at += attr.size();
    return index.body.substr(at, index.body.find('"', at) - at);
  };
  auto script = after("<script type=\"module\" crossorigin src=\"");
  ASSERT_TRUE(script.starts_with("/assets/index-") && script.ends_with(".js")) << script;
  auto js = Serve(h, script);
  EXPECT_EQ(HeaderOf(js, "Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(HeaderOf(js, "Cache-Control"), "(none)");
  EXPECT_GT(js.body.size(), 1000u);

  auto sheet = after("<link rel=\"stylesheet\" crossorigin href=\"");
  ASSERT_TRUE(sheet.starts_with("/assets/index-") && sheet.ends_with(".css")) << sheet;
  auto css = Serve(h, sheet);
  EXPECT_EQ(HeaderOf(css, "Content-Type"), "text/css; charset=utf-8");
}

}  // namespace
}  // namespace ravo::panel
