// Holds every folder's includes to the dependencies its CMakeLists.txt declares (and another
// folder's internal header out of reach), and the layer picture in ARCHITECTURE.md to those
// declarations, so the layering cannot drift without a failing test.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

using Names = std::set<std::string>;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What a folder's kr_module line declares: the modules (kr_<name>) among its DEPS and
// TEST_DEPS; libraries such as fmt::fmt are not folders and are left out.
struct Module {
  Names deps, testDeps;
};

// Reads "kr_module(<name> DEPS ... TEST_DEPS ...)"; false when the file has no such line.
bool parseModule(const std::string& text, std::string& name, Module& m) {
  size_t at = text.find("kr_module(");
  if (at == std::string::npos) return false;
  size_t end = text.find(')', at);
  std::istringstream words(text.substr(at + 10, end == std::string::npos ? std::string::npos : end - at - 10));
  std::string w;
  if (!(words >> name)) return false;
  Names* into = nullptr;
  while (words >> w) {
    if (w == "DEPS") {
      into = &m.deps;
    } else if (w == "TEST_DEPS") {
      into = &m.testDeps;
    } else if (into && w.starts_with("kr_")) {
      into->insert(w.substr(3));
    }
  }
  return true;
}

std::map<std::string, Module> readModules(const fs::path& internal) {
  std::map<std::string, Module> out;
  for (const auto& e : fs::directory_iterator(internal)) {
    fs::path cm = e.path() / "CMakeLists.txt";
    if (!e.is_directory() || !fs::exists(cm)) continue;
    std::string name;
    Module m;
    if (parseModule(readAll(cm), name, m)) out[e.path().filename().string()] = m;
  }
  return out;
}

// Everything the given modules stand on, themselves included (DEPS only: a test's own
// helpers do not widen what the code under test may use).
Names closure(const std::map<std::string, Module>& mods, Names from) {
  std::vector<std::string> todo(from.begin(), from.end());
  while (!todo.empty()) {
    std::string n = todo.back();
    todo.pop_back();
    auto it = mods.find(n);
    if (it == mods.end()) continue;
    for (const auto& d : it->second.deps) {
      if (from.insert(d).second) todo.push_back(d);
    }
  }
  return from;
}

// Test programs and the helpers only they include ("test_fixture.h") may also use TEST_DEPS.
bool isTestFile(const std::string& file) { return file.ends_with("_test.cpp") || file.starts_with("test_"); }

// Every quoted include of another folder that the including folder does not stand on,
// "<folder>/<file>:<line>: includes <path> (<folder> stands on a, b)", and of another
// folder's internal header.
std::vector<std::string> violations(const fs::path& internal) {
  auto mods = readModules(internal);
  std::vector<std::string> out;
  for (const auto& [folder, m] : mods) {
    Names withDeps = m.deps;
    withDeps.insert(folder);
    Names code = closure(mods, withDeps);
    Names tests = code;
    for (const auto& t : closure(mods, m.testDeps)) tests.insert(t);

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(internal / folder)) {
      auto ext = e.path().extension();
      if (e.is_regular_file() && (ext == ".h" || ext == ".cpp")) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      const std::string file = f.filename().string();
      const Names& allowed = isTestFile(file) ? tests : code;
      std::istringstream lines(readAll(f));
      std::string line;
      for (int no = 1; std::getline(lines, line); ++no) {
        size_t p = line.find_first_not_of(" \t");
        if (p == std::string::npos || line.compare(p, 1, "#") != 0) continue;
        p = line.find_first_not_of(" \t", p + 1);
        if (p == std::string::npos || line.compare(p, 7, "include") != 0) continue;
        size_t open = line.find('"', p);
        size_t close = open == std::string::npos ? open : line.find('"', open + 1);
        if (close == std::string::npos) continue;  // <system> headers
        std::string path = line.substr(open + 1, close - open - 1);
        size_t slash = path.find('/');
        if (slash == std::string::npos) continue;  // beside the including file
        std::string top = path.substr(0, slash);
        if (!mods.contains(top)) continue;
        if (top != folder && path == top + "/internal.h") {
          out.push_back(fmt::format("{}/{}:{}: includes {}, internal to {}", folder, file, no, path, top));
          continue;
        }
        if (allowed.contains(top)) continue;
        Names shown = allowed;
        shown.erase(folder);
        out.push_back(fmt::format("{}/{}:{}: includes {} ({} stands on {})", folder, file, no, path, folder,
                                  shown.empty() ? "nothing" : fmt::format("{}", fmt::join(shown, ", "))));
      }
    }
  }
  return out;
}

// The layer picture: the lines of the ```layers block, "<folder>: <dep> <dep> ...".
std::map<std::string, Names> readPicture(const std::string& text) {
  std::map<std::string, Names> out;
  size_t at = text.find("```layers\n");
  if (at == std::string::npos) return out;
  size_t end = text.find("```", at + 10);
  std::istringstream lines(text.substr(at + 10, end - at - 10));
  std::string line;
  while (std::getline(lines, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream name(line.substr(0, colon)), deps(line.substr(colon + 1));
    std::string n, d;
    if (!(name >> n)) continue;
    Names& into = out[n];
    while (deps >> d) into.insert(d);
  }
  return out;
}

const fs::path kInternal = fs::path(__FILE__).parent_path().parent_path();

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Layering, FindsIncludesOutsideTheDeclaredDependencies) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  const fs::path root = dir.Path();
  write(root / "base/CMakeLists.txt", "kr_module(base DEPS fmt::fmt)\n");
  write(root / "net/CMakeLists.txt", "kr_module(net DEPS kr_base CURL::libcurl)\n");
  write(root / "store/CMakeLists.txt", "kr_module(store DEPS kr_base)\n");
  write(root / "kit/CMakeLists.txt", "kr_module(kit DEPS kr_base kr_net)\n");
  write(root / "app/CMakeLists.txt", "kr_module(app DEPS kr_store TEST_DEPS kr_kit)\n");
  write(root / "base/log.h", "#include <string>\n#include \"base/error.h\"\n");
  write(root / "base/bad.cpp", "#include \"net/client.h\"\n");                  // upward
  write(root / "app/ok.cpp", "#include \"store/store.h\"\n#include \"base/log.h\"\n");  // through store
  write(root / "app/peek.cpp", "#include \"app/internal.h\"\n#include \"store/internal.h\"\n");
  write(root / "app/up.h", "  #  include \"net/client.h\"  // not declared\n");
  write(root / "app/app_test.cpp", "#include \"kit/kit.h\"\n#include \"net/client.h\"\n");  // test deps
  write(root / "app/test_fixture.h", "#include \"kit/kit.h\"\n");
  write(root / "app/uses_kit.cpp", "#include \"kit/kit.h\"\n#include \"local.h\"\n#include \"gtest/gtest.h\"\n");

  EXPECT_EQ(violations(root), (std::vector<std::string>{
                                  "app/peek.cpp:2: includes store/internal.h, internal to store",
                                  "app/up.h:1: includes net/client.h (app stands on base, store)",
                                  "app/uses_kit.cpp:1: includes kit/kit.h (app stands on base, store)",
                                  "base/bad.cpp:1: includes net/client.h (base stands on nothing)",
                              }));
}

TEST(Layering, EveryFolderIncludesOnlyWhatItDeclares) {
  ASSERT_TRUE(fs::exists(kInternal / "base/CMakeLists.txt")) << kInternal;
  for (const auto& v : violations(kInternal)) ADD_FAILURE() << v << "; add the dependency or drop the include";
}

TEST(Layering, TheArchitecturePictureMatchesTheDeclarations) {
  const std::string doc = readAll(kInternal.parent_path().parent_path() / "ARCHITECTURE.md");
  auto picture = readPicture(doc);
  ASSERT_FALSE(picture.empty()) << "ARCHITECTURE.md has no ```layers block";
  std::map<std::string, Names> declared;
  for (const auto& [folder, m] : readModules(kInternal)) declared[folder] = m.deps;
  EXPECT_EQ(picture, declared) << "the ```layers block of ARCHITECTURE.md must list each folder's DEPS";
}

}  // namespace
}  // namespace testkit
