#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/cancel.h"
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
  for (auto& e : fs::directory_iterator("/proc", ec)) {
    auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int fd = ::open((e.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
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
