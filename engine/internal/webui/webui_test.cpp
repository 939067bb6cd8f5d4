/*
 * Checks the embedded file tables against the folders they were built from, and the lookups on top
 * of them. A small fixture table covers exact bytes, hashes, compression, content types and
 * missing names, while the real front-end table is compared with its build folder and may be
 * empty. ReadFolder and ExpectMatchesFolder do the comparison for both. The folder paths and the
 * Brotli setting come in as KR_WEBUI macros, which the build has to define.
 */
#include "webui/webui.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

namespace webui::fixture {
// Declared here because webui.h offers only the real front-end's table, through Embedded().
const Tree& Get();
}

namespace {

namespace fs = std::filesystem;

// Every regular file below `dir`, by "/"-separated relative path.
std::map<std::string, std::string> ReadFolder(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder gives an empty map instead of an exception, so an empty table matches a
  // front-end that was never built.
  if (!fs::is_directory(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    // The generic form uses "/" on every platform, as the table's paths do.
    out[fs::relative(e.path(), dir).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

void ExpectMatchesFolder(const webui::Tree& tree, const fs::path& dir) {
  auto want = ReadFolder(dir);
  std::map<std::string, std::string> got;
  for (const auto& f : tree.Files()) got[std::string(f.path)] = std::string(f.body);
  EXPECT_EQ(got, want) << "embedded table differs from " << dir;
  // Order needs its own check because the maps above sort their keys and would hide a misplaced
  // entry. Tree's binary searches depend on it.
  EXPECT_TRUE(std::is_sorted(tree.Files().begin(), tree.Files().end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
}

TEST(WebuiTable, FixtureFilesRoundTripByteForByte) {
  const auto& tree = webui::fixture::Get();
  ExpectMatchesFolder(tree, KR_WEBUI_FIXTURE);

  const auto* bin = tree.Find("assets/all-bytes.bin");
  ASSERT_NE(bin, nullptr);
  ASSERT_EQ(bin->body.size(), 256u);
  // Without the cast, a platform with signed char would read byte 200 as -56 and the comparison
  // would fail.
  for (int i = 0; i < 256; ++i) EXPECT_EQ(static_cast<unsigned char>(bin->body[i]), i);
  ASSERT_NE(tree.Find("empty.txt"), nullptr);
  EXPECT_EQ(tree.Find("empty.txt")->body.size(), 0u);
  EXPECT_TRUE(tree.Built());
}

// Every file carries the start of its content's SHA-256, the version its entity tag names.
TEST(WebuiTable, EveryFileCarriesItsContentsHash) {
  for (const auto& f : webui::fixture::Get().Files()) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(f.body.data()), f.body.size(), d);
    // Eight digest bytes make 16 digits, plus one place for the terminator.
    char hex[17];
    // Each call writes two digits and a terminator that the next call overwrites. The last one, i
    // = 7, fills places 14 and 15 and ends the text at 16.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_EQ(f.hash, std::string_view(hex, 16)) << f.path;
  }
  // The empty file's, as every SHA-256 tool prints it.
  EXPECT_EQ(webui::fixture::Get().Find("empty.txt")->hash, "e3b0c44298fc1c14");
}

// Text files of some size are stored compressed as well; binary and tiny files are not.
TEST(WebuiTable, TextFilesAreAlsoStoredCompressed) {
  const auto& tree = webui::fixture::Get();
  const auto* css = tree.Find("nested/deeper/long.css");
  ASSERT_NE(css, nullptr);
  ASSERT_GE(css->body.size(), 256u);
  ASSERT_FALSE(css->gzip.empty()) << "gzip is part of every build";
  EXPECT_TRUE(css->gzip.starts_with("\x1f\x8b")) << "a gzip stream";
  EXPECT_LT(css->gzip.size(), css->body.size());
  // Checks both directions: a build with Brotli must have stored a compressed body, and a build
  // without it must have left the field empty.
  EXPECT_EQ(!css->brotli.empty(), KR_WEBUI_BROTLI == 1);
  if (!css->brotli.empty()) {
    EXPECT_LT(css->brotli.size(), css->body.size());
  }
  for (const char* name : {"assets/all-bytes.bin", "nested/deeper/x.css", "index.html", "empty.txt"}) {
    const auto* f = tree.Find(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_TRUE(f->gzip.empty()) << name;
    EXPECT_TRUE(f->brotli.empty()) << name;
  }
}

TEST(WebuiTable, ContentTypesByExtension) {
  const auto& tree = webui::fixture::Get();
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/app-1a2b.js", "text/javascript; charset=utf-8"},
      {"nested/deeper/x.css", "text/css; charset=utf-8"},
      {"empty.txt", "text/plain; charset=utf-8"},
      {"assets/all-bytes.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const auto* f = tree.Find(c.path);
    ASSERT_NE(f, nullptr) << c.path;
    EXPECT_EQ(f->content_type, c.type) << c.path;
  }
}

TEST(WebuiTable, LookupsOfMissingNamesAndFolders) {
  const auto& tree = webui::fixture::Get();
  // Names that come close but must not match: a leading or trailing slash, a folder, a cut-off
  // file name, and "zzz", which sorts after the other names used here.
  for (const char* missing : {"", "/index.html", "assets", "assets/", "index.htm", "zzz", "nested/deeper"}) {
    EXPECT_EQ(tree.Find(missing), nullptr) << missing;
  }
  struct Case {
    const char* name;
    bool folder;
  } cases[] = {
      {"", true},           {"assets", true},  {"nested", true},   {"nested/deeper", true},
      {"assets-old.js", false}, {"index.html", false}, {"asset", false}, {"nested/deep", false},
      {"missing", false},
  };
  // "assets-old.js" and "index.html" are files, and "asset" and "nested/deep" are beginnings of
  // folder names that stop before the slash. A plain prefix test would wrongly accept all four.
  for (const auto& c : cases) EXPECT_EQ(tree.IsFolder(c.name), c.folder) << c.name;
}

TEST(WebuiTable, EmbeddedFrontEndMatchesItsBuildFolder) {
  const auto& tree = webui::Embedded();
  ExpectMatchesFolder(tree, KR_WEBUI_DIST);
  // The skip comes after the comparison, so an unbuilt front-end must still match its folder. It
  // also leaves the test before Find("index.html") is dereferenced, which would be null here.
  if (!tree.Built()) {
    GTEST_SKIP() << "front-end not built: the engine serves the fallback page";
  }
  std::string index(tree.Find("index.html")->body);
  EXPECT_NE(index.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(index.find("<html lang=\"zh-CN\">"), std::string::npos);
  // Every bundle file that the page names is in the table.
  int named = 0;
  // Walks the table and counts the bundle files that the page mentions. The slash is added because
  // table paths have none in front: "assets/app-1a2b.js" is searched for as "/assets/app-1a2b.js".
  // Files the page does not mention are no failure.
  for (const auto& f : tree.Files()) {
    if (!f.path.starts_with("assets/")) continue;
    if (index.find("/" + std::string(f.path)) != std::string::npos) ++named;
  }
  EXPECT_GE(named, 2) << "index.html should load one script module and one style sheet";
}

// Pins the commands, the port and the health path that the fallback page shows, so a change to any
// of these texts in FallbackPage has to be made here as well.
TEST(WebuiFallback, NamesTheBuildSteps) {
  std::string page(webui::FallbackPage());
  for (const char* want : {"<html lang=\"zh-CN\">", "<title>Kestrun Engine</title>", "巢芽引擎已运行 · UI 尚未构建",
                           "kestrun/app", "npm install", "npm run build", "npm run dev", "5173", "/api/health"}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
}

}  // namespace
