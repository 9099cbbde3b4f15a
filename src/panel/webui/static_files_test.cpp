/*
 * Checks the path and media-type helpers against tables of inputs and expected results. Each table
 * loop streams its input into the failure message, so a failing row names itself.
 */
#include "panel/webui/static_files.hpp"

#include <gtest/gtest.h>

namespace ravo::webui {
namespace {

TEST(StaticFiles, CleanRootedNeverClimbsAboveTheRoot) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b/", "/a/b"},
      {"a//b", "/a/b"},
      {"/a/./b/.", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/../../..", "/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/..a/b..", "/..a/b.."},
      {"/...", "/..."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanRooted(in), want) << in;
}

TEST(StaticFiles, ValidNameIsTheStrictRelativeForm) {
  // Only a whole segment of dots is refused, hence "a/..b" passes and "a/../b" does not.
  const std::pair<const char*, bool> cases[] = {
      {"index.html", true}, {"assets/index-1.js", true}, {"a/..b", true},  {"", false},
      {"/index.html", false}, {"assets/", false},     {"a//b", false},      {"./a", false},
      {"a/../b", false},      {"..", false},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ValidName(in), want) << in;
}

TEST(StaticFiles, FindAndIsFolderUseWholeSegments) {
  // The order matters to the binary search: "assets/a.js" comes before "assets2" because '/' sorts
  // below '2'. That neighbour also shows that a shared beginning alone does not make "assets2" a
  // folder.
  const File files[] = {{"assets/a.js", "x"}, {"assets2", "y"}, {"index.html", "z"}};
  EXPECT_NE(Find(files, "assets/a.js"), nullptr);
  EXPECT_EQ(Find(files, "assets/a"), nullptr);
  EXPECT_TRUE(IsFolder(files, "assets"));
  EXPECT_FALSE(IsFolder(files, "asset"));
  EXPECT_FALSE(IsFolder(files, "assets2"));
  EXPECT_FALSE(IsFolder(files, "index.html"));
}

TEST(StaticFiles, TypesByExtensionAndBySniffing) {
  const std::pair<const char*, const char*> byExt[] = {
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.CSS", "text/css; charset=utf-8"},
      {"dir/a.b.svg", "image/svg+xml"},
      {"a.woff2", "font/woff2"},
      {"dir.js/a", ""},
      {"a.unknownext", ""},
      {"noext", ""},
  };
  for (const auto& [in, want] : byExt) EXPECT_EQ(TypeByExtension(in), want) << in;

  // The inputs are string_views, unlike in the table above, so that the last row can carry its
  // length of 3; read as a C string it would end at the NUL.
  const std::pair<std::string_view, const char*> sniffed[] = {
      {"  <!DOCTYPE HTML><p>", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"just words\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string_view("a\0b", 3), "application/octet-stream"},
  };
  for (const auto& [in, want] : sniffed) EXPECT_EQ(DetectType(in), want) << in;
}

}  // namespace
}  // namespace ravo::webui
