#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <new>
#include <sstream>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/cancel.h"
#include "base/memory.h"
#include "base/scope.h"
#include "base/utf8.h"
#include "media/internal.h"
#include "media/media.h"
#include "media/test_clips.h"
#include "testing/eventually.h"

namespace media {
namespace {

namespace fs = std::filesystem;
using testfix::ReadFile;
using testfix::TempDir;
using testfix::WriteScript;

// The live processes that have marker among their arguments. A process may end between
// the listing and the read, so a failed read just skips it.
std::vector<pid_t> pidsWithArg(const std::string& marker) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string cmd;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) cmd.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (cmd.find(marker) != std::string::npos) pids.push_back(std::stoi(name));
  }
  return pids;
}

// True while some live process has marker among its arguments.
bool processWithArg(const std::string& marker) { return !pidsWithArg(marker).empty(); }

TEST(KitRun, FailureCarriesToolNameStatusAndStderrTail) {
  TempDir dir;
  Kit k;
  struct Row {
    std::string name, script, wantTail, wantStatus;
  };
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += fmt::format("{:09d}\n", i);
  std::string trimmed = lines.substr(0, lines.size() - 1);
  std::string han;
  for (int i = 0; i < 300; ++i) han += "汉";
  const Row rows[] = {
      {"long", "i=0; while [ $i -lt 1000 ]; do printf '%09d\\n' $i >&2; i=$((i+1)); done; exit 3",
       trimmed.substr(trimmed.size() - 600), "exit status 3"},
      // The cut never splits a character: 199 whole characters and the final byte.
      {"utf8", "printf '" + han + "a\\n' >&2; exit 1", std::string(base::utf8::TailBytes(han + "a", 600)),
       "exit status 1"},
      {"quiet", "exit 2", "", "exit status 2"},
      {"signal", "kill -TERM $$", "", "signal: terminated"},
  };
  for (const auto& r : rows) {
    auto tool = WriteScript(dir.File("bin/" + r.name), r.script);
    auto err = run(k, base::Token{}, tool, {});
    ASSERT_TRUE(err) << r.name;
    EXPECT_EQ(err.Message(), r.name + ": " + r.wantStatus + ": " + r.wantTail) << r.name;
    EXPECT_TRUE(base::utf8::Valid(err.Message()));
  }
  EXPECT_EQ(base::utf8::TailBytes(han + "a", 600).size(), 598u);
}

TEST(KitRun, MissingToolAndStartFailure) {
  Kit k;
  EXPECT_TRUE(base::Is(run(k, base::Token{}, "", {"-version"}), ErrNoFFmpeg));
  EXPECT_EQ(run(k, base::Token{}, "", {}).Message(), "未找到 ffmpeg，请安装并加入 PATH");

  auto err = run(k, base::Token{}, "/nonexistent/kr-tool", {});
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("kr-tool: fork/exec /nonexistent/kr-tool: ")) << err.Message();
}

TEST(KitRun, ChildGetsArgsVerbatimNoStdinNoSecretsAndWorkingFolder) {
  TempDir dir;
  Kit k;
  auto tool = WriteScript(dir.File("bin/probe-env"),
                          "out=\"$1\"; shift\n"
                          "printf '%s\\n' \"$@\" > \"$out.args\"\n"
                          "env > \"$out.env\"\n"
                          "readlink /proc/self/fd/0 > \"$out.stdin\"\n"
                          "cat > /dev/null\n"  // would hang on an inherited terminal or pipe
                          "pwd > \"$out.pwd\"");
  ::setenv("ORVANE_API_KEY", "sk-secret", 1);
  ::setenv("KR_SECRET", "sealing-secret", 1);
  ::setenv("KR_MEDIA_TEST_KEEP", "kept", 1);
  const std::string out = dir.File("rec");
  fs::create_directories(dir.File("work dir"));
  auto err = runIn(k, base::Token{}, dir.File("work dir"), tool, {out, "a b", "it's", "$(touch pwned)", "x;y", ""});
  ::unsetenv("ORVANE_API_KEY");
  ::unsetenv("KR_SECRET");
  ::unsetenv("KR_MEDIA_TEST_KEEP");
  ASSERT_FALSE(err) << err.Message();

  EXPECT_EQ(ReadFile(out + ".args"), "a b\nit's\n$(touch pwned)\nx;y\n\n");
  EXPECT_FALSE(fs::exists(dir.File("work dir/pwned")));
  std::string env = ReadFile(out + ".env");
  EXPECT_EQ(env.find("ORVANE_API_KEY"), std::string::npos);
  EXPECT_EQ(env.find("KR_SECRET"), std::string::npos);
  EXPECT_NE(env.find("KR_MEDIA_TEST_KEEP=kept"), std::string::npos);
  EXPECT_EQ(ReadFile(out + ".stdin"), "/dev/null\n");
  EXPECT_EQ(ReadFile(out + ".pwd"), dir.File("work dir") + "\n");
}

// Field name's value in /proc/<pid>/status text ("SigBlk:\t0000…" gives "0000…").
std::string statusField(const std::string& status, std::string_view name) {
  for (size_t at = 0; at < status.size();) {
    size_t end = status.find('\n', at);
    if (end == std::string::npos) end = status.size();
    std::string_view line(status.data() + at, end - at);
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      line.remove_prefix(name.size() + 1);
      return std::string(base::utf8::TrimSpace(line));
    }
    at = end + 1;
  }
  return "<missing>";
}

// Whether signal sig is in a /proc mask written as hex.
std::string maskHas(const std::string& hex, int sig) {
  return (std::stoull(hex, nullptr, 16) >> (sig - 1)) & 1 ? "yes" : "no";
}

// What the child is given, read back by the child itself, while the starting thread and
// the process are set up the other way: signals blocked, SIGPIPE and SIGHUP ignored, a
// handler installed, a descriptor open without close-on-exec. Run from several threads at
// once, since every thread starts its children on a stack of its own.
TEST(KitRun, ChildSetUp) {
  TempDir dir;
  fs::create_directories(dir.File("work"));
  WriteScript(dir.File("plain"), "exit 0");
  ::chmod(dir.File("plain").c_str(), 0644);  // not executable
  ::setenv("ORVANE_API_KEY", "sk-secret", 1);
  ::setenv("KR_SECRET", "sealing-secret", 1);
  ::setenv("KR_MEDIA_TEST_KEEP", "kept", 1);
  struct sigaction ign {}, handled {}, oldPipe {}, oldHup {}, oldUsr2 {};
  ign.sa_handler = SIG_IGN;
  handled.sa_handler = [](int) {};
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  ::sigaction(SIGHUP, &ign, &oldHup);
  ::sigaction(SIGUSR2, &handled, &oldUsr2);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 3);

  auto status = [](const std::string& out, std::string_view field) { return statusField(out, field); };
  struct Row {
    std::string name, tool;
    std::vector<std::string> args;
    std::string dir;
    std::function<std::string(const std::string&)> got;  // from the child's standard output
    std::string want;
  };
  const Row rows[] = {
      {"own process group", "/bin/cat", {"/proc/self/stat"}, "",
       [](const std::string& out) {
         // pid (comm) state ppid pgrp ...
         std::istringstream rest(out.substr(out.rfind(')') + 1));
         std::string state, ppid, pgrp;
         rest >> state >> ppid >> pgrp;
         return pgrp == out.substr(0, out.find(' ')) && pgrp != std::to_string(::getpgrp()) ? "leader" : "pgrp " + pgrp;
       },
       "leader"},
      {"no signal blocked", "/bin/cat", {"/proc/self/status"}, "",
       [&](const std::string& out) { return status(out, "SigBlk"); }, "0000000000000000"},
      {"SIGPIPE at its default", "/bin/cat", {"/proc/self/status"}, "",
       [&](const std::string& out) { return maskHas(status(out, "SigIgn"), SIGPIPE); }, "no"},
      {"an ignored signal stays ignored", "/bin/cat", {"/proc/self/status"}, "",
       [&](const std::string& out) { return maskHas(status(out, "SigIgn"), SIGHUP); }, "yes"},
      {"a handled signal at its default", "/bin/cat", {"/proc/self/status"}, "",
       [&](const std::string& out) { return maskHas(status(out, "SigIgn"), SIGUSR2); }, "no"},
      // ls's own fourth descriptor is the folder it lists.
      {"only the standard descriptors", "/bin/ls", {"/proc/self/fd"}, "",
       [](const std::string& out) { return out; }, "0\n1\n2\n3\n"},
      {"standard input from /dev/null", "/bin/readlink", {"/proc/self/fd/0"}, "",
       [](const std::string& out) { return out; }, "/dev/null\n"},
      {"ended first when memory runs out", "/bin/cat", {"/proc/self/oom_score_adj"}, "",
       [](const std::string& out) { return out; }, "1000\n"},
      {"working folder", "/bin/pwd", {}, dir.File("work"), [](const std::string& out) { return out; },
       dir.File("work") + "\n"},
      {"environment without secrets", "/usr/bin/env", {}, "",
       [](const std::string& out) {
         std::string seen;
         for (std::string_view v : {"ORVANE_API_KEY=", "KR_SECRET=", "KR_MEDIA_TEST_KEEP=kept"}) {
           if (out.starts_with(v) || out.find("\n" + std::string(v)) != std::string::npos) seen += std::string(v) + " ";
         }
         return seen;
       },
       "KR_MEDIA_TEST_KEEP=kept "},
  };
  struct FailRow {
    std::string name, tool, dir, want;
  };
  const FailRow fails[] = {
      {"no such tool", "/nonexistent/kr-tool", "", "fork/exec /nonexistent/kr-tool: " + base::ErrnoText(ENOENT)},
      {"not executable", dir.File("plain"), "", "fork/exec " + dir.File("plain") + ": " + base::ErrnoText(EACCES)},
      {"no such folder", "/bin/true", dir.File("gone"), "chdir/exec /bin/true: " + base::ErrnoText(ENOENT)},
  };

  auto table = [&](int worker) {
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGCHLD);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    for (const Row& r : rows) {
      std::string out;
      RunResult res = spawnWait(base::Token{}, r.dir, r.tool, r.args, &out);
      EXPECT_FALSE(res.err) << worker << " " << r.name << ": " << res.err.Message();
      EXPECT_EQ(r.got(out), r.want) << worker << " " << r.name;
    }
    for (const FailRow& r : fails) {
      RunResult res = spawnWait(base::Token{}, r.dir, r.tool, {}, nullptr);
      EXPECT_EQ(res.err.Message(), r.want) << worker << " " << r.name;
      EXPECT_FALSE(res.exited) << worker << " " << r.name;
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) workers.emplace_back(table, w);
  for (auto& w : workers) w.join();

  // On a kernel without close_range the descriptors are closed one by one: the same four.
  {
    FailCloseRangeForTesting(true);
    std::string out;
    RunResult res = spawnWait(base::Token{}, "", "/bin/ls", {"/proc/self/fd"}, &out);
    FailCloseRangeForTesting(false);
    EXPECT_FALSE(res.err) << res.err.Message();
    EXPECT_EQ(out, "0\n1\n2\n3\n") << "close_range failing";
  }

  ::close(leaked);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ::unsetenv("ORVANE_API_KEY");
  ::unsetenv("KR_SECRET");
  ::unsetenv("KR_MEDIA_TEST_KEEP");
}

TEST(KitRun, RelativeToolPathSurvivesWorkingFolder) {
  TempDir dir;
  Kit k;
  WriteScript(dir.File("bin/ok"), "exit 0");
  auto cwd = fs::current_path();
  fs::current_path(dir.Path());
  auto err = runIn(k, base::Token{}, "/", "bin/ok", {});
  fs::current_path(cwd);
  EXPECT_FALSE(err) << err.Message();
}

// An allocation that fails anywhere in the call (listing the child included) leaves no
// child behind: each one in turn, the call throws, and nothing of this process is left
// running or unreaped.
thread_local int failAt = 0;  // the countdown to this thread's failing allocation
bool failCountedDown(size_t) { return failAt > 0 && --failAt == 0; }

TEST(KitRun, AFailedAllocationLeavesNoChild) {
  base::SetNoMemoryForTesting(failCountedDown);
  DEFER(base::SetNoMemoryForTesting(nullptr));
  int threw = 0;
  for (int at = 1;; ++at) {
    failAt = at;
    try {
      std::string out;
      RunResult res = spawnWait(base::Token{}, "", "/bin/echo", {"kr"}, &out);
      const bool allMade = failAt > 0;  // the call made fewer allocations than `at`
      failAt = 0;
      EXPECT_FALSE(res.err) << at << ": " << res.err.Message();
      if (allMade) {
        EXPECT_EQ(out, "kr\n");
        break;
      }
    } catch (const std::bad_alloc&) {
      failAt = 0;
      ++threw;
    }
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child left behind when allocation " << at << " failed";
    EXPECT_EQ(errno, ECHILD) << at;
    ASSERT_LT(at, 1000);
  }
  EXPECT_GT(threw, 0);
}

TEST(KitRun, CancellationKillsRunningFFmpeg) {
  TempDir dir;
  Kit k = testfix::RealKit(dir.Path());
  const std::string marker = fmt::format("kr-cancel-{}", ::getpid());
  base::CancelSource src;
  std::thread canceller([&] {
    // Wait for the process to show up (or give up after a while), then cancel.
    (void)testkit::Eventually([&] { return processWithArg(marker); });
    src.Cancel();
  });
  auto err = run(k, src.token(), k.FFmpeg,
                   {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "nullsrc=s=16x16:r=25", "-metadata",
                    "title=" + marker, "-f", "null", "-"});
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::IsCancellation(err)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("ffmpeg: context canceled")) << err.Message();
  EXPECT_FALSE(processWithArg(marker));
}

// A tool's own children belong to its run: cancelling the run, or the tool ending, takes
// them along, and none of them can keep the call waiting by holding its pipes.
TEST(KitRun, ChildrenOfTheToolEndWithTheRun) {
  TempDir dir;
  Kit k;
  struct Row {
    std::string name;
    std::string script;  // $1 is a sleep length that marks the grandchild
    bool cancel;
    std::string wantErr;  // when not cancelled
    bool escapes;         // the grandchild leaves the group, so only the call's return is checked
  };
  const Row rows[] = {
      {"holds-stderr", "sleep \"$1\"; echo done", true, "", false},
      {"own-descriptors", "sleep \"$1\" </dev/null >/dev/null 2>&1 & wait", true, "", false},
      {"left-behind", "sleep \"$1\" </dev/null >/dev/null 2>&1 & exit 0", false, "", false},
      // Waits until the grandchild has left the group and become the sleep, then fails.
      {"escaped-holds-stderr",
       "setsid sleep \"$1\" &\n"
       "until tr '\\0' ' ' </proc/$!/cmdline 2>/dev/null | grep -q '^sleep'; do sleep 0.01; done\n"
       "echo started >&2; exit 1",
       false, "escaped-holds-stderr: exit status 1: started", true},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    auto tool = WriteScript(dir.File("bin/" + r.name), r.script);
    const std::string marker = fmt::format("3600.{}{}", ::getpid(), i);
    auto killLeftovers = [&] {
      for (pid_t p : pidsWithArg(marker)) ::kill(p, SIGKILL);
    };
    base::CancelSource src;
    std::atomic<bool> returned{false};
    base::Error err;
    std::thread call([&] {
      err = run(k, src.token(), tool, {marker});
      returned = true;
    });
    if (r.cancel) {
      EXPECT_TRUE(testkit::Eventually([&] { return processWithArg(marker); })) << r.name;
      src.Cancel();
    }
    const bool ended = testkit::Eventually([&] { return returned.load(); });
    EXPECT_TRUE(ended) << r.name << ": the call waited on the grandchild";
    if (!ended) killLeftovers();
    call.join();
    if (r.cancel) {
      EXPECT_TRUE(base::IsCancellation(err)) << r.name << ": " << err.Message();
    } else {
      EXPECT_EQ(err.Message(), r.wantErr) << r.name;
    }
    if (r.escapes) {
      killLeftovers();
    } else {
      EXPECT_TRUE(testkit::Eventually([&] { return !processWithArg(marker); })) << r.name << ": the grandchild lives on";
      killLeftovers();
    }
  }
}

// Re-run by the test below as a child process of its own: runs a long tool and waits to be killed.
TEST(KitRun, OrphanHelper) {
  const char* marker = std::getenv("KR_MEDIA_ORPHAN_MARKER");
  if (!marker) GTEST_SKIP() << "runs only as the helper of ChildDiesWithTheEngine";
  Kit k;
  auto err = run(k, base::Token{}, "/bin/sleep", {marker});
  (void)err;
}

TEST(KitRun, ChildDiesWithTheEngine) {
  const std::string marker = fmt::format("30.{}", ::getpid());  // a sleep length of its own
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const pid_t helper = ::fork();
  ASSERT_GE(helper, 0);
  if (helper == 0) {
    ::setenv("KR_MEDIA_ORPHAN_MARKER", marker.c_str(), 1);
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=KitRun.OrphanHelper", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const bool started = testkit::Eventually([&] { return processWithArg(marker); });
  ::kill(helper, SIGKILL);
  int st;
  ::waitpid(helper, &st, 0);
  ASSERT_TRUE(started);
  EXPECT_TRUE(testkit::Eventually([&] { return !processWithArg(marker); })) << "the tool outlived the process that started it";
}

TEST(KitRun, FiredTokenStartsNothing) {
  TempDir dir;
  Kit k;
  auto tool = WriteScript(dir.File("bin/touch"), "touch \"$1\"");
  base::CancelSource src;
  src.Cancel();
  auto err = run(k, src.token(), tool, {dir.File("started")});
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_FALSE(fs::exists(dir.File("started")));

  auto deadline = base::WithTimeout(base::Token{}, std::chrono::seconds(-1));
  err = run(k, deadline.token(), tool, {dir.File("started")});
  EXPECT_TRUE(base::Is(err, base::ErrDeadline)) << err.Message();
  EXPECT_FALSE(fs::exists(dir.File("started")));
}

}  // namespace
}  // namespace media
