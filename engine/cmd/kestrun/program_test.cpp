// The engine as a program, from outside: start-up lines, fatal start-up errors, the hand-over
// to an engine already serving the address, the browser, and shutdown on each signal.

#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/server.h"
#include "testing/eventually.h"
#include "testing/program.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testkit::Program;
using testkit::ProgramOptions;

// Shutdown waits at most five seconds for requests in progress; the rest is slack for a
// loaded machine, not a measurement.
constexpr auto kExitCeiling = std::chrono::seconds(15);
// A process that starts and ends by itself: its start-up under the sanitizers on a busy
// machine can take longer than any shutdown; again slack, not a measurement.
constexpr auto kRunCeiling = std::chrono::minutes(2);

std::unique_ptr<Program> start(ProgramOptions o = {}) {
  auto p = Program::Start(std::move(o));
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// "ok" when the database file passes SQLite's own check.
std::string integrity(const std::string& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return "cannot open";
  }
  std::string out;
  sqlite3_exec(
      h, "PRAGMA integrity_check",
      [](void* o, int, char** v, char**) {
        *static_cast<std::string*>(o) += v[0] ? v[0] : "";
        return 0;
      },
      &out, nullptr);
  sqlite3_close(h);
  return out;
}

// A stand-in for the system's URL handler: records each address it is asked to open.
struct FakeBrowser {
  testkit::TempDir dir{"kr-browser-"};
  std::string log = dir.File("opened.txt");

  FakeBrowser() {
    std::string script = dir.File("xdg-open");
    // What it inherited is written before the address, which the tests wait for.
    // The shell keeps descriptors of its own (close-on-exec): a program exec'd from it lists
    // what the opener was started with, and its own listing of the folder as the fourth.
    std::ofstream(script) << "#!/bin/sh\nenv > \"" << dir.File("env.txt") << "\"\n(exec ls /proc/self/fd) > \""
                          << dir.File("fds.txt") << "\"\ncat /proc/self/oom_score_adj > \"" << dir.File("oom.txt")
                          << "\"\necho \"$@\" >> \"" << log << "\"\n";
    ::chmod(script.c_str(), 0755);
  }
  // The environment of a program that finds this handler and a display.
  void Into(ProgramOptions& o) const {
    const char* path = std::getenv("PATH");
    o.Env["PATH"] = dir.Path().string() + ":" + (path ? path : "/usr/bin:/bin");
    o.Env["DISPLAY"] = ":0";
  }
  std::string Opened() const { return readFile(log); }
  std::string Env() const { return readFile(dir.File("env.txt")); }
  std::string Descriptors() const { return readFile(dir.File("fds.txt")); }
  std::string OOMScoreAdj() const { return readFile(dir.File("oom.txt")); }
};

TEST(Program, StartUpLinesAndTheEmptyDataFolder) {
  auto p = start();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitLog("ffmpeg="));
  std::string log = p->Stderr();
  EXPECT_NE(log.find(fmt::format("Kestrun 巢芽引擎 v0.1.0 → http://{}\n", p->Addr())), std::string::npos) << log;
  EXPECT_NE(log.find(fmt::format("数据目录 {} · 模拟模式（未配置 Orvane Key，可在设置页填写） · ffmpeg=", p->DataDir())),
            std::string::npos)
      << log;
  EXPECT_TRUE(fs::exists(fs::path(p->DataDir()) / "kestrun.db"));
  // Loopback only: no warning about other machines reaching the engine.
  EXPECT_EQ(log.find("所有网络接口"), std::string::npos);
  // A process inside the test's session owns no console: no browser line.
  EXPECT_EQ(log.find("请保持此窗口开启"), std::string::npos);
}

class Stop : public testing::TestWithParam<int> {};

TEST_P(Stop, ShutsDownWithAStreamOpenAndKeepsWhatWasWritten) {
  auto p = start();
  ASSERT_TRUE(p);
  auto stream = p->Stream();
  ASSERT_TRUE(stream->WaitEvents(1));
  auto created = p->JSON("POST", "/api/projects", R"({"title":"关机之前","start":false})");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  std::string id = (*created)["id"];
  ASSERT_TRUE(stream->WaitEvent([&](const nlohmann::json& e) { return e["type"] == "project" && e["data"]["id"] == id; }));

  auto signalled = std::chrono::steady_clock::now();
  ASSERT_FALSE(p->Signal(GetParam()));
  auto status = p->Wait(kExitCeiling);
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  EXPECT_EQ(*status, 0) << p->Stderr();
  EXPECT_LT(p->EndedAt() - signalled, kExitCeiling);
  EXPECT_NE(p->Stderr().find("正在关闭…"), std::string::npos);
  auto res = stream->Finish();
  EXPECT_TRUE(stream->Ended());
  EXPECT_EQ(integrity(p->DataDir() + "/kestrun.db"), "ok");

  // The next start finds the project as it was.
  ASSERT_FALSE(p->Restart());
  auto again = p->JSON("GET", "/api/projects/" + id);
  ASSERT_TRUE(again.has_value()) << again.error().Message();
  EXPECT_EQ((*again)["project"]["title"], "关机之前");
}

// SIGHUP: the terminal of a desktop engine was closed.
INSTANTIATE_TEST_SUITE_P(Signals, Stop, testing::Values(SIGINT, SIGTERM, SIGHUP), [](const auto& info) {
  return info.param == SIGINT ? "Interrupt" : info.param == SIGTERM ? "Terminate" : "HangUp";
});

// A stand-in for ffmpeg that creates the file it is told to write (its last argument, the
// temporary name) and then sleeps until killed, so a run holds one child as long as the test
// needs. It replaces itself with sleep: the child, its group's leader, starts no other.
struct HangingFFmpeg {
  testkit::TempDir dir{"kr-ffmpeg-"};

  HangingFFmpeg() {
    std::string script = dir.File("ffmpeg");
    std::ofstream(script) << "#!/bin/sh\nfor a; do out=\"$a\"; done\n: > \"$out\"\nexec sleep 600\n";
    ::chmod(script.c_str(), 0755);
  }
  void Into(ProgramOptions& o) const {
    const char* path = std::getenv("PATH");
    o.Env["PATH"] = dir.Path().string() + ":" + (path ? path : "/usr/bin:/bin");
  }
};

// What an open /proc file holds, or nothing when a read fails: the process behind it can
// exit between the open and the read (read() then fails with ESRCH), and so it is gone.
std::optional<std::string> readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

// A process's state letter and parent from its stat file; nothing when the process is gone.
struct ProcStat {
  char state;
  pid_t ppid;
};
std::optional<ProcStat> procStat(const fs::path& stat) {
  int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto text = readAll(fd);
  ::close(fd);
  if (!text) return std::nullopt;
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcStat s{};
  int ppid = 0;
  if (std::sscanf(text->c_str() + close + 1, " %c %d", &s.state, &ppid) != 2) return std::nullopt;
  s.ppid = static_cast<pid_t>(ppid);
  return s;
}

// The processes whose parent is pid, from /proc. Processes come and go while it is listed:
// one that ends on the way is left out, and a failed step ends the listing, never throws.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto s = procStat(it->path() / "stat");
    if (s && s->ppid == pid) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Gone: no such process, or a zombie waiting for whoever inherited it.
bool gone(pid_t pid) {
  auto s = procStat(fs::path("/proc") / std::to_string(pid) / "stat");
  return !s || s->state == 'Z';
}

// A child that sleeps until killed, for the rows below.
pid_t startSleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

TEST(Program, ProcScansCountAVanishedProcessAsGone) {
  pid_t self = ::getpid();
  struct Case {
    const char* name;
    // Sets the row up and returns whether the scans must see the process as gone.
    std::function<bool()> check;
  } cases[] = {
      {"a live child", [&] {
         pid_t kid = startSleeper();
         bool seen = testkit::Eventually([&] {
           auto kids = childrenOf(self);
           return std::find(kids.begin(), kids.end(), kid) != kids.end();
         });
         bool goneWhileLive = gone(kid);
         ::kill(kid, SIGKILL);
         ::waitpid(kid, nullptr, 0);
         return seen && !goneWhileLive;
       }},
      {"a zombie", [&] {
         pid_t kid = startSleeper();
         ::kill(kid, SIGKILL);
         bool zombie = testkit::Eventually([&] { return gone(kid); });
         ::waitpid(kid, nullptr, 0);
         return zombie;
       }},
      {"reaped: no stat file", [&] {
         pid_t kid = startSleeper();
         ::kill(kid, SIGKILL);
         ::waitpid(kid, nullptr, 0);
         return gone(kid) && !procStat(fs::path("/proc") / std::to_string(kid) / "stat");
       }},
      // Opened while the process lived, read after it was reaped: the read fails.
      {"vanishes between the open and the read", [&] {
         pid_t kid = startSleeper();
         int fd = ::open((fs::path("/proc") / std::to_string(kid) / "stat").c_str(), O_RDONLY | O_CLOEXEC);
         ::kill(kid, SIGKILL);
         ::waitpid(kid, nullptr, 0);
         bool failed = fd >= 0 && !readAll(fd);
         if (fd >= 0) ::close(fd);
         return failed;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.check());
  }
}

// Temporary files of tools ("x.part.mp4") anywhere in the data folder.
std::vector<std::string> partFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.path().filename().string().find(".part.") != std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

// A run in mock mode held inside its first ffmpeg call, with the child's pid.
struct HeldTool {
  HangingFFmpeg ffmpeg;
  std::unique_ptr<Program> p;
  pid_t child = -1;

  void Start() {
    ProgramOptions o;
    ffmpeg.Into(o);
    p = start(std::move(o));
    ASSERT_TRUE(p);
    auto created = p->JSON("POST", "/api/projects",
                           R"({"title":"子进程","episodes":1,"mode":"test","previz_gate":false,"start":true})");
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    ASSERT_TRUE(testkit::Eventually([&] {
      auto kids = childrenOf(p->Pid());
      if (kids.empty() || partFiles(p->DataDir()).empty()) return false;
      child = kids.front();
      return true;
    })) << p->Stderr();
  }
};

// The engine's tools end with it: killed outright (the parent-death signal), or shut down
// (their groups ended first, so no temporary file is left behind).
TEST(Program, ToolsEndWithTheEngine) {
  {
    HeldTool h;
    ASSERT_NO_FATAL_FAILURE(h.Start());
    ASSERT_FALSE(h.p->Signal(SIGKILL));
    ASSERT_TRUE(h.p->Wait(kExitCeiling).has_value());
    EXPECT_TRUE(testkit::Eventually([&] { return gone(h.child); })) << "ffmpeg outlived a killed engine";
  }
  for (int sig : {SIGTERM, SIGHUP}) {
    HeldTool h;
    ASSERT_NO_FATAL_FAILURE(h.Start());
    ASSERT_FALSE(h.p->Signal(sig));
    auto status = h.p->Wait(kExitCeiling);
    ASSERT_TRUE(status.has_value()) << sig;
    EXPECT_EQ(*status, 0) << sig << ": " << h.p->Stderr();
    // Ended before the engine exited, not by its death: nothing inherited it half-written.
    EXPECT_TRUE(testkit::Eventually([&] { return gone(h.child); })) << sig;
    EXPECT_EQ(partFiles(h.p->DataDir()), std::vector<std::string>{}) << sig;
  }
}

TEST(Program, SecondEngineHandsOverToTheFirst) {
  auto first = start();
  ASSERT_TRUE(first);
  std::string port = first->Addr().substr(first->Addr().rfind(':') + 1);

  const std::string url = "http://" + first->Addr() + "/";
  struct Case {
    const char* name;
    std::string addr;
    bool noBrowser, display;
    std::string line, opens;
  } cases[] = {
      {"same address", first->Addr(), false, true, "巢芽已在运行，正在打开 " + url, url},
      {"same address, no browser", first->Addr(), true, true, "巢芽已在运行：" + url, ""},
      // A machine with no display has nowhere to open one: the line says where it runs.
      {"no display", first->Addr(), false, false, "巢芽已在运行：" + url, ""},
      // Every interface includes the first engine's: never bound beside it.
      {"every interface", "0.0.0.0:" + port, false, true, "巢芽已在运行，正在打开 http://127.0.0.1:" + port + "/",
       "http://127.0.0.1:" + port + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser;
    testkit::TempDir unused;
    ProgramOptions o;
    o.Addr = c.addr;
    o.DataDir = unused.File("data");
    o.WaitReady = false;
    o.Standalone = true;
    browser.Into(o);
    if (!c.display) {
      o.Env.erase("DISPLAY");
      o.Unset.push_back("DISPLAY");
      o.Unset.push_back("WAYLAND_DISPLAY");
    }
    if (c.noBrowser) {
      o.Env["KR_NO_BROWSER"] = "1";
    } else {
      o.Unset.push_back("KR_NO_BROWSER");
    }
    auto second = start(o);
    ASSERT_TRUE(second);
    auto status = second->Wait(kRunCeiling);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << second->Stderr();
    EXPECT_NE(second->Stderr().find(c.line + "\n"), std::string::npos) << second->Stderr();
    EXPECT_FALSE(fs::exists(o.DataDir)) << "the second engine made its data folder";
    if (c.opens.empty()) {
      EXPECT_EQ(browser.Opened(), "");
    } else {
      EXPECT_TRUE(testkit::Eventually([&] { return !browser.Opened().empty(); }));
      EXPECT_EQ(browser.Opened(), c.opens + "\n");
    }
  }
  auto health = first->Get("/api/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->Status, 200);
}

// One engine per data folder: a second one on another address, of either edition, stops
// before it opens anything and says which engine holds the folder; once the holder is
// killed, even with SIGKILL, the folder is free again.
TEST(Program, OneEnginePerDataFolder) {
  auto first = start();
  ASSERT_TRUE(first);
  auto made = first->JSON("POST", "/api/projects", R"({"title":"先来的"})");
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  const std::string id = made->value("id", "");
  ASSERT_FALSE(id.empty());
  auto listing = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(first->DataDir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto files = listing();
  const std::string lock = readFile(fs::path(first->DataDir()) / "kestrun.lock");
  const std::string line = "数据目录 " + first->DataDir() + " 已由另一个引擎使用：http://" + first->Addr() + "/\n";

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
  } cases[] = {
      {"desktop", {}},
      {"online", {{"KR_EDITION", "saas"}, {"KR_SECRET", "0123456789abcdef0123"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramOptions o;
    o.DataDir = first->DataDir();
    o.Env = c.env;
    o.WaitReady = false;
    auto second = start(o);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->Wait(kRunCeiling), 1) << second->Stderr();
    std::string log = second->Stderr();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find("open store"), std::string::npos) << log;
    EXPECT_EQ(listing(), files);
    EXPECT_EQ(readFile(fs::path(first->DataDir()) / "kestrun.lock"), lock);
  }
  auto health = first->Get("/api/health");
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->Status, 200);

  ASSERT_FALSE(first->Signal(SIGKILL));
  ASSERT_TRUE(first->Wait(kExitCeiling).has_value());
  ProgramOptions o;
  o.DataDir = first->DataDir();
  auto next = start(o);
  ASSERT_TRUE(next);
  auto p = next->JSON("GET", "/api/projects/" + id);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ((*p)["project"]["title"], "先来的");
  EXPECT_EQ(readFile(fs::path(first->DataDir()) / "kestrun.lock"), next->Addr() + "\n");
}

TEST(Program, OpensTheBrowserOnlyWhenItOwnsItsConsole) {
  struct Case {
    const char* name;
    bool standalone;
    std::optional<std::string> noBrowser;  // nullopt: unset
    bool display;
    bool line, opens;
  } cases[] = {
      {"from a launcher", true, std::nullopt, true, true, true},
      {"blanks around the 1 do not count", true, " 1", true, true, true},
      {"KR_NO_BROWSER=1", true, "1", true, false, false},
      {"no display", true, std::nullopt, false, true, false},
      {"from a shell", false, std::nullopt, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBrowser browser;
    ProgramOptions o;
    o.Standalone = c.standalone;
    browser.Into(o);
    if (!c.display) o.Unset.push_back("DISPLAY");
    if (c.noBrowser) {
      o.Env["KR_NO_BROWSER"] = *c.noBrowser;
    } else {
      o.Unset.push_back("KR_NO_BROWSER");
    }
    // The opener and the browser it starts get none of the engine's secrets or descriptors.
    o.Env["ORVANE_API_KEY"] = "sk-browser-secret";
    o.Env["KR_SECRET"] = "sealing-secret-for-the-test";
    auto p = start(o);
    ASSERT_TRUE(p);
    if (c.opens) {
      EXPECT_TRUE(testkit::Eventually([&] { return !browser.Opened().empty(); }));
      EXPECT_EQ(browser.Opened(), "http://" + p->Addr() + "/\n");
      const std::string env = browser.Env();
      EXPECT_NE(env.find("DISPLAY=:0"), std::string::npos) << env;
      EXPECT_EQ(env.find("sk-browser-secret"), std::string::npos) << env;
      EXPECT_EQ(env.find("sealing-secret-for-the-test"), std::string::npos) << env;
      EXPECT_EQ(browser.Descriptors(), "0\n1\n2\n3\n");
      // Ended before the engine when memory runs out.
      EXPECT_EQ(browser.OOMScoreAdj(), "1000\n");
    }
    // The shutdown signal is taken only after the browser step, so after the exit that
    // step is over.
    ASSERT_FALSE(p->Signal(SIGTERM));
    ASSERT_EQ(p->Wait(kExitCeiling), 0);
    EXPECT_EQ(p->Stderr().find("请保持此窗口开启，关闭窗口即退出巢芽") != std::string::npos, c.line) << p->Stderr();
    if (!c.opens) {
      EXPECT_EQ(browser.Opened(), "");
    }
  }
}

TEST(Program, FatalStartUpErrors) {
  testkit::TempDir tmp;
  std::ofstream(tmp.File("a-file")) << "x";
  fs::create_directories(tmp.File("db-is-a-folder/kestrun.db"));
  // Something that holds the address but is no engine: it accepts and never answers.
  auto taken = net::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.has_value());

  struct Case {
    const char* name;
    std::string dataDir, addr;
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {"data folder is a file", tmp.File("a-file"), "", {}, "create data dir: "},
      {"database is a folder", tmp.File("db-is-a-folder"), "", {}, "open store: "},
      {"address taken", "", taken->Addr(), {}, "listen " + taken->Addr() + ": address already in use\n"},
      {"online edition, address taken",
       "",
       taken->Addr(),
       {{"KR_EDITION", "saas"}, {"KR_SECRET", "0123456789abcdef0123"}},
       "listen " + taken->Addr() + ": address already in use\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramOptions o;
    o.DataDir = c.dataDir;
    o.Addr = c.addr;
    o.Env = c.env;
    o.WaitReady = false;
    auto p = start(o);
    ASSERT_TRUE(p);
    ASSERT_EQ(p->Wait(kRunCeiling), 1) << p->Stderr();
    std::string log = p->Stderr();
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    // Said once, and no prompt: the process shares its console.
    if (!c.addr.empty()) {
      EXPECT_EQ(log.find(c.addr), log.rfind(c.addr)) << log;
    }
    EXPECT_EQ(p->Stdout(), "");
  }
}

// The data folder on a file system that keeps no locks: one warning, then the engine
// serves. One it cannot write: said in the start-up's words with the folder, and the end.
TEST(Program, DataFolderWithoutLocksOrWrites) {
  testkit::TempDir tmp;
  ProgramOptions o;
  o.DataDir = tmp.File("no-locks");
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  // A sanitized engine refuses a library loaded before its runtime unless told not to.
  o.Env = {{"LD_PRELOAD", KR_NO_LOCKS_PATH}, {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}};
  auto p = start(o);
  ASSERT_TRUE(p);
  auto made = p->JSON("POST", "/api/projects", R"({"title":"无锁"})");
  EXPECT_TRUE(made.has_value()) << made.error().Message();
  const std::string warning = "注意：数据目录 " + o.DataDir + " 不支持文件锁（";
  // The log is read from the process as it comes, behind what the API already answered.
  EXPECT_TRUE(testkit::Eventually([&] { return p->Stderr().find(warning) != std::string::npos; })) << p->Stderr();
  std::string log = p->Stderr();
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "said once";

  ProgramOptions ro;
  ro.DataDir = tmp.File("read-only");
  fs::create_directories(ro.DataDir);
  fs::permissions(ro.DataDir, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  if (::geteuid() == 0) {
    // Root writes anywhere; without these capabilities only where the mode lets it.
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
    ro.Executable = "/usr/bin/setpriv";
    ro.Args = {"--bounding-set=-dac_override,-dac_read_search", "--", testkit::ProgramPath()};
  }
  ro.WaitReady = false;
  auto q = start(ro);
  ASSERT_TRUE(q);
  ASSERT_EQ(q->Wait(kRunCeiling), 1) << q->Stderr();
  log = q->Stderr();
  EXPECT_NE(log.find("数据目录 " + ro.DataDir + " 无法写入：Permission denied\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("lock data dir"), std::string::npos) << log;
  EXPECT_TRUE(fs::is_empty(ro.DataDir));
}

TEST(Program, FatalErrorKeepsAnOwnConsoleOpenUntilEnter) {
  testkit::TempDir tmp;
  std::ofstream(tmp.File("a-file")) << "x";
  ProgramOptions o;
  o.DataDir = tmp.File("a-file");
  o.WaitReady = false;
  o.Standalone = true;
  auto p = start(o);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->WaitStdout("按回车键退出…"));
  EXPECT_TRUE(p->Running()) << "ended without waiting for Enter";
  ASSERT_FALSE(p->WriteStdin("\n"));
  EXPECT_EQ(p->Wait(kExitCeiling), 1);
  EXPECT_EQ(p->Stdout(), "按回车键退出…");
  EXPECT_NE(p->Stderr().find("create data dir: "), std::string::npos);
}

}  // namespace
