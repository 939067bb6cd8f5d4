/*
 * Runs Load against the real process environment and real ".env" files in a temporary directory
 * tree. The fixture saves and clears the variables in kVars, moves the process into the tree, and
 * undoes both afterwards. Load itself writes into the environment and never replaces a variable
 * that is set, so what one call reads from a file would win over the next call's files; tables of
 * cases therefore clear kVars before each case. Environment and working directory belong to the
 * whole process, so these tests must not run side by side within one process.
 */
#include "config/config.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "testing/temp_dir.h"

namespace config {
namespace {

namespace fs = std::filesystem;

// Every variable a case may set or a ".env" file may fill; all are cleared before a case
// and restored after it.
const std::vector<std::string> kVars = {
    "KR_ADDR",          "KR_DATA_DIR",     "ORVANE_BASE_URL", "ORVANE_API_KEY",   "KR_MOCK",
    "KR_MOCK_SPEED",    "KR_CNY_PER_USD",  "KR_ORVANE_MARKUP", "KR_ORVANE_RPM",   "KR_EDITION",
    "KR_SECRET",        "ORVANE_AUTH_URL", "KR_REGISTER_URL", "KR_USER_RUNS",     "KR_USER_PROJECTS",
    "KR_MAX_CONCURRENCY", "KR_LANES",      "KR_NO_BROWSER",   "KR_MOCK_HOLD",    "KR_TEST_ONE",      "KR_TEST_TWO",
    "KR_TEST_QUOTED",   "KR_TEST_EMPTY",   "export KR_TEST_TWO",
};

// A temporary tree root/parent/work with the process inside work, and a clean environment.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before anything changes the working directory, because TearDown has to find its way
    // back.
    oldWd_ = fs::current_path();
    // With an empty path the tree below would be relative and would be created in the current
    // directory.
    ASSERT_FALSE(dir_.Path().empty());
    root_ = dir_.Path();
    parent_ = root_ / "parent";
    work_ = parent_ / "work";
    fs::create_directories(work_);
    for (const auto& v : kVars) {
      // Only variables that were set are saved; absence from saved_ is what tells TearDown to
      // unset one instead of restoring it as empty.
      if (const char* x = std::getenv(v.c_str())) saved_[v] = x;
      ::unsetenv(v.c_str());
    }
    fs::current_path(work_);
  }
  void TearDown() override {
    // Leaves the temporary tree before dir_ is destroyed, and also gets the process out of a
    // directory that a test has deleted.
    fs::current_path(oldWd_);
    // Covers variables a test never set itself, since Load may have copied them in from a ".env"
    // file.
    for (const auto& v : kVars) {
      auto it = saved_.find(v);
      if (it != saved_.end()) {
        ::setenv(v.c_str(), it->second.c_str(), 1);
      } else {
        ::unsetenv(v.c_str());
      }
    }
  }

  static void Write(const fs::path& p, const std::string& text) {
    // Binary mode keeps "\r\n" and other bytes as given. The unnamed stream closes at the end of
    // the statement, so the text is on disk before Load opens the file.
    std::ofstream(p, std::ios::binary) << text;
  }
  // Keeps "not set" apart from "set to empty", a difference Load respects when it decides whether
  // a file may fill a variable.
  static std::optional<std::string> Get(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  // Runs Load with the process log captured.
  Config LoadCapturing(std::vector<std::string>& lines) {
    // The sink holds its own share of the mutex, so the lock lives as long as the sink does. The
    // lines vector is held by reference and must outlive the capture.
    auto mu = std::make_shared<std::mutex>();
    auto prev = base::SetLogSinkForTesting([&lines, mu](std::string_view l) {
      std::lock_guard g(*mu);
      lines.emplace_back(l);
    });
    Config c = Load();
    // Puts the earlier sink back before returning, as the caller's vector may be gone by the time
    // something else logs.
    base::SetLogSinkForTesting(prev);
    return c;
  }

  testkit::TempDir dir_{"kr-config-"};
  fs::path oldWd_, root_, parent_, work_;
  // Original values of those kVars that were set when the test began.
  std::map<std::string, std::string> saved_;
};

TEST_F(ConfigTest, Defaults) {
  std::vector<std::string> log;
  Config c = LoadCapturing(log);
  EXPECT_EQ(c.Addr, "127.0.0.1:7788");
  // A relative data directory is resolved against the working directory, here the work folder of
  // the tree.
  EXPECT_EQ(c.DataDir, (work_ / "data").string());
  EXPECT_EQ(c.BaseURL, kDefaultBaseURL);
  EXPECT_TRUE(c.BaseURL.ends_with("/v1"));
  // The account address defaults to the model address without its "/v1", which is three
  // characters.
  EXPECT_EQ(c.AuthURL, c.BaseURL.substr(0, c.BaseURL.size() - 3));
  EXPECT_EQ(c.RegisterURL, kDefaultRegisterURL);
  EXPECT_EQ(c.APIKey, "");
  EXPECT_EQ(c.Secret, "");
  EXPECT_EQ(c.Edition, "client");
  EXPECT_FALSE(c.SaaS());
  EXPECT_FALSE(c.ForceMock);
  EXPECT_EQ(c.MaxConcurrency, 20);
  EXPECT_EQ(c.RPM, 50);
  EXPECT_EQ(c.UserRuns, 2);
  EXPECT_EQ(c.UserProjects, 30);
  EXPECT_EQ(c.MockSpeed, 1);
  EXPECT_EQ(c.CNYPerUSD, 7.2);
  EXPECT_EQ(c.Markup, 1.3);
  EXPECT_TRUE(c.Lanes.empty());
  // The tree holds no ".env" at this point: a missing file is passed over without a log line.
  EXPECT_TRUE(log.empty());
}

// Each case sets its variables, calls Load, and checks just the settings it is about.
TEST_F(ConfigTest, EnvironmentValues) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"saas in capitals with blanks", {{"KR_EDITION", "  SaaS \t"}},
       [](const Config& c) {
         EXPECT_EQ(c.Edition, "saas");
         EXPECT_TRUE(c.SaaS());
         // The edition also picks the default cap: 4 for "saas", 20 otherwise.
         EXPECT_EQ(c.MaxConcurrency, 4);
       }},
      {"other edition words are the desktop", {{"KR_EDITION", "saas2"}},
       [](const Config& c) { EXPECT_EQ(c.Edition, "client"); }},
      {"concurrency capped at 20", {{"KR_MAX_CONCURRENCY", "50"}},
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrency, 20); }},
      {"concurrency truncated", {{"KR_MAX_CONCURRENCY", "3.7"}},
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrency, 3); }},
      {"concurrency non-number keeps the edition default", {{"KR_MAX_CONCURRENCY", "many"}, {"KR_EDITION", "saas"}},
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrency, 4); }},
      {"concurrency negative keeps the default", {{"KR_MAX_CONCURRENCY", "-2"}},
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrency, 20); }},
      {"concurrency below 1 is raised to 1", {{"KR_MAX_CONCURRENCY", "0.5"}},
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrency, 1); }},
      {"concurrency beyond 64 bits is capped", {{"KR_MAX_CONCURRENCY", "1e30"}},
       [](const Config& c) { EXPECT_EQ(c.MaxConcurrency, 20); }},
      {"mock 1 with blanks", {{"KR_MOCK", " 1 "}}, [](const Config& c) { EXPECT_TRUE(c.ForceMock); }},
      {"mock true is not 1", {{"KR_MOCK", "true"}}, [](const Config& c) { EXPECT_FALSE(c.ForceMock); }},
      {"mock yes is not 1", {{"KR_MOCK", "yes"}}, [](const Config& c) { EXPECT_FALSE(c.ForceMock); }},
      {"numbers parsed as they stand",
       {{"KR_MOCK_SPEED", "2.5"}, {"KR_CNY_PER_USD", "+7.1"}, {"KR_ORVANE_MARKUP", "1e0"}, {"KR_ORVANE_RPM", "2.9"}},
       [](const Config& c) {
         EXPECT_EQ(c.MockSpeed, 2.5);
         // std::from_chars does not accept a leading plus sign; "+7.1" works because envFloat
         // strips it first.
         EXPECT_EQ(c.CNYPerUSD, 7.1);
         EXPECT_EQ(c.Markup, 1);
         // Whole-number settings are read as a double and then cut: 2.9 becomes 2, not 3.
         EXPECT_EQ(c.RPM, 2);
       }},
      {"surrounding blanks, zero and garbage keep defaults",
       {{"KR_MOCK_SPEED", " 3"}, {"KR_CNY_PER_USD", "7 "}, {"KR_ORVANE_MARKUP", "0"}, {"KR_ORVANE_RPM", "60rpm"},
        {"KR_USER_RUNS", ""}, {"KR_USER_PROJECTS", "--5"}},
       [](const Config& c) {
         // Numbers are not trimmed, unlike texts: " 3" fails at its first character and "7 "
         // leaves one unread. "60rpm" fails the same way, since the whole text has to be used up,
         // and 0 is refused for not being above 0.
         EXPECT_EQ(c.MockSpeed, 1);
         EXPECT_EQ(c.CNYPerUSD, 7.2);
         EXPECT_EQ(c.Markup, 1.3);
         EXPECT_EQ(c.RPM, 50);
         EXPECT_EQ(c.UserRuns, 2);
         EXPECT_EQ(c.UserProjects, 30);
       }},
      {"fractions below 1 turn the per-user limits off", {{"KR_USER_RUNS", "0.5"}, {"KR_USER_PROJECTS", "0.99"}},
       [](const Config& c) {
         // 0.5 passes the "above 0" test and is cut to 0 afterwards, which means no limit. A plain
         // "0" never gets that far and would keep the default of 2.
         EXPECT_EQ(c.UserRuns, 0);
         EXPECT_EQ(c.UserProjects, 0);
       }},
      {"infinity and NaN keep defaults",
       {{"KR_MOCK_SPEED", "inf"}, {"KR_CNY_PER_USD", "+Inf"}, {"KR_ORVANE_MARKUP", "NaN"}, {"KR_ORVANE_RPM", "infinity"},
        {"KR_USER_RUNS", "1e400"}},
       [](const Config& c) {
         // "inf" and "NaN" do parse as numbers and are turned away by the finiteness check;
         // "1e400" is already refused by the parser as out of range.
         EXPECT_EQ(c.MockSpeed, 1);
         EXPECT_EQ(c.CNYPerUSD, 7.2);
         EXPECT_EQ(c.Markup, 1.3);
         EXPECT_EQ(c.RPM, 50);
         EXPECT_EQ(c.UserRuns, 2);
       }},
      {"huge whole numbers clamp", {{"KR_ORVANE_RPM", "1e30"}, {"KR_USER_PROJECTS", "9223372036854775807"}},
       [=](const Config& c) {
         EXPECT_EQ(c.RPM, kMax);
         // As a double, 9223372036854775807 rounds up to 2^63, one beyond the largest int64_t, so
         // even this value depends on the clamp.
         EXPECT_EQ(c.UserProjects, kMax);
       }},
      {"base address loses every trailing slash", {{"ORVANE_BASE_URL", "https://gw.test/v1//"}},
       [](const Config& c) {
         EXPECT_EQ(c.BaseURL, "https://gw.test/v1");
         // The slashes go first and "/v1" second. In the other order "/v1//" would not end in
         // "/v1", and the suffix would stay in the account address.
         EXPECT_EQ(c.AuthURL, "https://gw.test");
       }},
      {"base address without /v1", {{"ORVANE_BASE_URL", " https://gw.test/api/ "}},
       [](const Config& c) {
         EXPECT_EQ(c.BaseURL, "https://gw.test/api");
         EXPECT_EQ(c.AuthURL, "https://gw.test/api");
       }},
      {"auth address set explicitly", {{"ORVANE_BASE_URL", "https://gw.test/v1"}, {"ORVANE_AUTH_URL", " https://acc.test// "}},
       [](const Config& c) { EXPECT_EQ(c.AuthURL, "https://acc.test"); }},
      {"lanes",
       {{"KR_LANES", "LLM=8, video = 12 ,image=0,ffmpeg,x=5.0,y=99999999999999999999,z=+3,w=-1,llm2=4,LLM2=5"}},
       [](const Config& c) {
         // Bad pieces are dropped one by one without harming the rest: image=0 and w=-1 are not
         // above 0, ffmpeg has no "=", 5.0 is not a plain whole number, and y overflows 64 bits.
         // "llm2" and "LLM2" become the same lower-case key, and the later 5 wins.
         std::map<std::string, int64_t> want = {{"llm", 8}, {"video", 12}, {"z", 3}, {"llm2", 5}};
         EXPECT_EQ(c.Lanes, want);
       }},
      {"empty lanes", {{"KR_LANES", ""}}, [](const Config& c) { EXPECT_TRUE(c.Lanes.empty()); }},
      {"texts trimmed, blank text keeps default",
       {{"KR_ADDR", "   "}, {"ORVANE_API_KEY", "  sk-1 "}, {"KR_SECRET", "\tsecret\n"}, {"KR_REGISTER_URL", " https://r.test "}},
       [](const Config& c) {
         // Text that is blank after trimming counts as not given, so the default address stays.
         EXPECT_EQ(c.Addr, "127.0.0.1:7788");
         EXPECT_EQ(c.APIKey, "sk-1");
         EXPECT_EQ(c.Secret, "secret");
         EXPECT_EQ(c.RegisterURL, "https://r.test");
       }},
      {"relative data dir made absolute and clean", {{"KR_DATA_DIR", "./a/../store/"}},
       [this](const Config& c) { EXPECT_EQ(c.DataDir, (work_ / "store").string()); }},
      {"absolute data dir kept", {{"KR_DATA_DIR", "/srv/kr//data"}},
       [](const Config& c) { EXPECT_EQ(c.DataDir, "/srv/kr/data"); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Removes what the previous case set; a leftover KR_EDITION, for example, would change the
    // concurrency default.
    for (const auto& v : kVars) ::unsetenv(v.c_str());
    for (const auto& [k, v] : tc.env) ::setenv(k.c_str(), v.c_str(), 1);
    tc.check(Load());
  }
}

TEST_F(ConfigTest, DotEnvFiles) {
  struct Case {
    const char* name;
    std::string here;    // .env of the working directory ("" = no file)
    std::string parent;  // .env of its parent
    std::map<std::string, std::string> preset;
    // An empty optional means the variable must still be unset after Load.
    std::map<std::string, std::optional<std::string>> want;
  };
  // The value '"a"b"c' shows the quote rule: quote characters of both sorts are stripped from the
  // two ends, however many there are, while inner ones stay. A "#" starts a comment only at the
  // beginning of a line, and "export " is no keyword but becomes part of the name, which is why
  // kVars lists that odd name.
  const std::vector<Case> cases = {
      {"working directory wins over parent", "KR_ADDR=1.1.1.1:1\n", "KR_ADDR=2.2.2.2:2\nKR_TEST_TWO=from parent\n", {},
       {{"KR_ADDR", "1.1.1.1:1"}, {"KR_TEST_TWO", "from parent"}}},
      {"environment wins over both", "KR_ADDR=1.1.1.1:1\n", "KR_ADDR=2.2.2.2:2\n", {{"KR_ADDR", "env:3"}},
       {{"KR_ADDR", "env:3"}}},
      {"set to empty is never overridden", "KR_TEST_EMPTY=filled\n", "", {{"KR_TEST_EMPTY", ""}}, {{"KR_TEST_EMPTY", ""}}},
      {"quotes", "KR_TEST_QUOTED=\"it's here\"\nKR_TEST_EMPTY=\"\"\nKR_TEST_ONE='\"a\"b\"c'\n", "", {},
       {{"KR_TEST_QUOTED", "it's here"}, {"KR_TEST_EMPTY", ""}, {"KR_TEST_ONE", "a\"b\"c"}}},
      {"syntax",
       "# KR_TEST_TWO=commented\r\n\r\n   \nno equals sign\n  KR_TEST_ONE = a=b # not a comment \r\n=orphan\n"
       "export KR_TEST_TWO=x\nKR_ADDR=last line without newline",
       "", {},
       {{"KR_TEST_ONE", "a=b # not a comment"}, {"KR_TEST_TWO", std::nullopt}, {"export KR_TEST_TWO", "x"},
        {"KR_ADDR", "last line without newline"}}},
      {"parent file alone", "", "KR_TEST_ONE=p\n", {}, {{"KR_TEST_ONE", "p"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Without this, values the last case loaded from its files would count as set and beat the
    // files of this one.
    for (const auto& v : kVars) ::unsetenv(v.c_str());
    fs::remove(work_ / ".env");
    fs::remove(parent_ / ".env");
    if (!tc.here.empty()) Write(work_ / ".env", tc.here);
    if (!tc.parent.empty()) Write(parent_ / ".env", tc.parent);
    // Presets have to be in place before Load, because the rule under test is that a variable
    // already set wins.
    for (const auto& [k, v] : tc.preset) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> log;
    LoadCapturing(log);
    // Lines without "=", with an empty name, or commented out are skipped silently.
    EXPECT_TRUE(log.empty());
    for (const auto& [k, v] : tc.want) EXPECT_EQ(Get(k.c_str()), v) << k;
  }
}

TEST_F(ConfigTest, DotEnvValuesReachTheConfig) {
  // KR_NO_BROWSER has no field in Config; Load still exports it, so other code can read it from
  // the environment.
  Write(work_ / ".env", "KR_EDITION=SAAS\nKR_LANES=\"llm=3\"\nKR_NO_BROWSER=1\n");
  Config c = Load();
  EXPECT_TRUE(c.SaaS());
  // The quotes are stripped when the file is read, before the lane list is parsed; otherwise the
  // key would be "\"llm".
  EXPECT_EQ(c.Lanes, (std::map<std::string, int64_t>{{"llm", 3}}));
  EXPECT_EQ(Get("KR_NO_BROWSER"), "1");
}

TEST_F(ConfigTest, OnlyTwoFilesAreRead) {
  // root_ is two levels above the working directory, one further than Load looks.
  Write(root_ / ".env", "KR_TEST_ONE=grandparent\n");
  Load();
  EXPECT_EQ(Get("KR_TEST_ONE"), std::nullopt);
}

TEST_F(ConfigTest, OverlongLineStopsThatFileOnly) {
  // 70000 characters exceed the 65536 a line may hold.
  Write(work_ / ".env", "KR_TEST_ONE=before\nKR_SECRET=" + std::string(70000, 'x') + "\nKR_ADDR=after\n");
  Write(parent_ / ".env", "KR_TEST_TWO=parent\n");
  std::vector<std::string> log;
  Config c = LoadCapturing(log);
  // Lines are applied as they are read, so the one before the overlong line keeps its effect.
  EXPECT_EQ(Get("KR_TEST_ONE"), "before");
  // The overlong line is dropped whole; no shortened secret reaches the configuration.
  EXPECT_EQ(c.Secret, "");
  // Reading stops at that line, so the address after it is never seen.
  EXPECT_EQ(c.Addr, "127.0.0.1:7788");
  EXPECT_EQ(Get("KR_TEST_TWO"), "parent");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[config] read " + (work_ / ".env").string() + ": ")) << log[0];
}

TEST_F(ConfigTest, LineOfExactlyTheLimitIsRead) {
  // 65536 − 10 characters of value, so name, "=" and value fill the limit exactly. The newline is
  // not counted: the length is checked only when a further character would be added.
  std::string value(64 * 1024 - std::string("KR_SECRET=").size(), 's');
  Write(work_ / ".env", "KR_SECRET=" + value + "\nKR_TEST_ONE=next\n");
  std::vector<std::string> log;
  Config c = LoadCapturing(log);
  EXPECT_EQ(c.Secret.size(), value.size());
  // Comparing inside EXPECT_TRUE keeps a failure from printing both 64 KiB texts.
  EXPECT_TRUE(c.Secret == value);
  EXPECT_EQ(Get("KR_TEST_ONE"), "next");
  EXPECT_TRUE(log.empty());
}

TEST_F(ConfigTest, UnreadableFiles) {
  // A folder named .env opens but cannot be read: logged. A file without read rights
  // cannot be opened: skipped silently.
  fs::create_directory(work_ / ".env");
  Write(parent_ / ".env", "KR_TEST_ONE=p\n");
  std::vector<std::string> log;
  LoadCapturing(log);
  // A read error ends just the file it happened in; the parent's file is still loaded.
  EXPECT_EQ(Get("KR_TEST_ONE"), "p");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("[config] read " + (work_ / ".env").string() + ": ")) << log[0];

  // The Load above left KR_TEST_ONE set, so it is cleared first; otherwise the check below would
  // see the old value rather than prove that the file was skipped.
  if (::geteuid() != 0) {  // root reads anything
    ::unsetenv("KR_TEST_ONE");
    fs::permissions(parent_ / ".env", fs::perms::none);
    log.clear();
    LoadCapturing(log);
    EXPECT_EQ(Get("KR_TEST_ONE"), std::nullopt);
    EXPECT_EQ(log.size(), 1u);  // only the folder again
  }
}

TEST_F(ConfigTest, WorkingDirectoryGone) {
  Write(work_ / ".env", "KR_TEST_ONE=x\n");
  fs::path gone = parent_ / "gone";
  fs::create_directory(gone);
  // Entered first and deleted afterwards, which leaves the process in a directory that no longer
  // exists, so asking for the current path fails.
  fs::current_path(gone);
  fs::remove(gone);
  Config c = Load();
  // With no working directory to resolve against, the relative path is handed back unchanged
  // instead of making Load fail.
  EXPECT_EQ(c.DataDir, "data");
  EXPECT_EQ(Get("KR_TEST_ONE"), std::nullopt);
}

}  // namespace
}  // namespace config
