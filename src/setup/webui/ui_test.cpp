/*
 * Drives the handler from serveUI with in-memory requests and checks status, body and headers of
 * each answer. The first three tests pass in their own file set, so their results do not depend on
 * a built UI; the last one uses the embedded files and fails when those are absent. Cases sit in
 * tables, and SCOPED_TRACE names the failing row. A header expected as "(none)" is one the answer
 * must not carry.
 */
#include "setup/webui/ui.hpp"

#include "panel/webui/test_request.hpp"

#include <gtest/gtest.h>

namespace ravo::setup {
namespace {

using webui::testing::HeaderOf;
using webui::testing::Serve;

constexpr std::string_view kIndex = "<!doctype html><title>RAVO Murl installer</title><div id=\"root\"></div>";
// Ten bytes, each digit equal to its own offset, so a range result can be read straight off the
// body: bytes 7-9 are "789".
constexpr std::string_view kScript = "0123456789";

const webui::File kFiles[] = {
    {"assets/index-x1.css", "body{}"},
    {"assets/index-x1.js", kScript},
    {"index.html", kIndex},
};

TEST(ServeUI, FilesRedirectsAndEntryPageFallback) {
  struct Case {
    const char* target;
    int status;
    std::string_view body;
    const char* type;
    const char* cache;
    const char* location;
  };
  const char* html = "text/html; charset=utf-8";
  const char* js = "text/javascript; charset=utf-8";
  const Case cases[] = {
      {"/", 200, kIndex, html, "no-cache", "(none)"},
      {"/assets/index-x1.js", 200, kScript, js, "(none)", "(none)"},
      {"/assets/index-x1.css", 200, "body{}", "text/css; charset=utf-8", "(none)", "(none)"},
      // The entry page has one address, "/"; the setup key in the query survives the redirect.
      {"/index.html", 301, "", "(none)", "(none)", "/"},
      {"/index.html?key=ABC-DEF-GHJK", 301, "", "(none)", "(none)", "/?key=ABC-DEF-GHJK"},
      // A folder gains its trailing slash, and as a folder it names no file: entry page.
      {"/assets", 301, "", "(none)", "(none)", "/assets/"},
      {"/assets/", 200, kIndex, html, "no-cache", "(none)"},
      // API paths that no wizard route took (wrong method), client routes, unknown files.
      {"/api/setup/finish", 200, kIndex, html, "no-cache", "(none)"},
      {"/step/engine", 200, kIndex, html, "no-cache", "(none)"},
      {"/assets/index-x2.js", 200, kIndex, html, "no-cache", "(none)"},
      // Names that are not in strict form never reach a file.
      {"/assets/../index.html", 200, kIndex, html, "no-cache", "(none)"},
      {"/../assets/index-x1.js", 200, kIndex, html, "no-cache", "(none)"},
      {"/%2e%2e/%2e%2e/etc/passwd", 200, kIndex, html, "no-cache", "(none)"},
      {"//assets/index-x1.js", 200, kIndex, html, "no-cache", "(none)"},
      {"/assets/index-x1.js/", 200, kIndex, html, "no-cache", "(none)"},
  };
  // One handler answers all the cases, since it keeps no state between requests.
  auto h = serveUI(webui::FileSet(kFiles));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = Serve(h, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(HeaderOf(res, "Content-Type"), c.type);
    EXPECT_EQ(HeaderOf(res, "Cache-Control"), c.cache);
    EXPECT_EQ(HeaderOf(res, "Location"), c.location);
  }
}

TEST(ServeUI, HonoursSingleByteRanges) {
  struct Case {
    const char* range;
    int status;
    std::string_view body;
    const char* contentRange;
  };
  // With size 10, "-2" starts at 10 - 2 = 8, "-50" is cut to the whole length and starts at 0, and
  // "8-400" has its end cut to 9. A start of 10 is already past the last byte, hence 416. A
  // reversed range such as "5-2" counts as malformed, not unsatisfiable, so it yields the full
  // file with 200.
  const Case cases[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-50", 206, kScript, "bytes 0-9/10"},
      {"bytes=8-400", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap\n", "bytes */10"},
      // Not worth honouring: the whole file.
      {"bytes=0-1,4-5", 200, kScript, "(none)"},
      {"bytes=5-2", 200, kScript, "(none)"},
      {"bytes=x-y", 200, kScript, "(none)"},
      {"items=0-3", 200, kScript, "(none)"},
  };
  auto h = serveUI(webui::FileSet(kFiles));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto res = Serve(h, "/assets/index-x1.js", {{"Range", c.range}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    EXPECT_EQ(HeaderOf(res, "Content-Range"), c.contentRange);
  }
}

// "/index.html" gives 404 here too, because the redirect to "/" is sent only after the file has
// been found.
TEST(ServeUI, WithoutBuiltFilesEveryPathIsNotFound) {
  auto h = serveUI(webui::FileSet{});
  for (const char* target : {"/", "/index.html", "/assets/index-x1.js", "/anything"}) {
    SCOPED_TRACE(target);
    auto res = Serve(h, target);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
  }
}

TEST(ServeUI, EmbeddedInstallerBundleIsComplete) {
  auto res = Serve(serveUI(), "/");
  ASSERT_EQ(res.status, 200) << "the installer UI bundle is missing from src/setup/webui/dist";
  EXPECT_NE(res.body.find("<title>RAVO Murl installer</title>"), std::string::npos);
  auto at = res.body.find("src=\"/assets/index-");
  // Must stop the test here: at is used as an offset below, and npos + 5 would wrap round to a
  // small number.
  ASSERT_NE(at, std::string::npos);
  // The 5 skips src=" so that the search finds the closing quote, not the opening one.
  auto end = res.body.find('"', at + 5);
  auto js = Serve(serveUI(), res.body.substr(at + 5, end - at - 5));
  EXPECT_EQ(js.status, 200);
  // The status alone proves little, as an unknown path also answers 200 with the entry page. Only
  // the script content type shows that the file named by the page is really in the bundle.
  EXPECT_EQ(HeaderOf(js, "Content-Type"), "text/javascript; charset=utf-8");
}

}  // namespace
}  // namespace ravo::setup
