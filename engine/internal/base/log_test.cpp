#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "base/log.h"
#include "base/scope.h"
#include "testing/eventually.h"

namespace base {
namespace {

// The sum of the counts of every "[log] N lines dropped" line of text.
uint64_t droppedSaid(std::string_view text) {
  uint64_t sum = 0;
  for (size_t at = text.find("[log] "); at != std::string_view::npos; at = text.find("[log] ", at + 1)) {
    std::string_view rest = text.substr(at + 6);
    uint64_t n = 0;
    size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') n = n * 10 + (rest[digits++] - '0');
    if (digits > 0 && rest.substr(digits).starts_with(" lines dropped")) sum += n;
  }
  return sum;
}

// "2026/12/17 16:30:50 " and a tag: the shape of every line of the log.
bool wholeLine(std::string_view line) {
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() < kShape.size()) return false;
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  line.remove_prefix(kShape.size());
  return line.starts_with("[test] ") || line.starts_with("[log] ");
}

// Standard error on a pipe that nobody reads until the test says so, as under a paused
// terminal: logging goes on without waiting, what does not fit is counted, and once the
// pipe is read the log says how many lines it lost.
TEST(Log, AStalledReaderNeverHoldsTheLogger) {
  LogSink prev = SetLogSinkForTesting({});
  DEFER(SetLogSinkForTesting(std::move(prev)));
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(::dup2(p[1], STDERR_FILENO), STDERR_FILENO);
  ::close(p[1]);
  bool restored = false;
  auto restore = [&] {
    if (restored) return;
    restored = true;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  };
  DEFER({
    restore();
    ::close(p[0]);
  });

  const uint64_t droppedBefore = LogDropped();
  constexpr int kLines = 20000;  // far more than the pipe and the log's buffer hold
  for (int i = 0; i < kLines; ++i) Logf("[test] line {} of a log nobody reads", i);
  const uint64_t dropped = LogDropped() - droppedBefore;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, static_cast<uint64_t>(kLines));

  // Now read: the lines that fitted, and the counts of the lost ones.
  std::string got;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((droppedSaid(got) < dropped || !got.ends_with('\n')) && std::chrono::steady_clock::now() < until) {
    pollfd pf{p[0], POLLIN, 0};
    if (::poll(&pf, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(FlushLog(std::chrono::seconds(10)));
  restore();
  EXPECT_EQ(droppedSaid(got), dropped);
  EXPECT_NE(got.find("[test] line 0 of a log nobody reads\n"), std::string::npos);
  // Whole lines only, each with its time; every line logged was either written or counted.
  size_t written = 0;
  std::string_view rest = got;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    ASSERT_NE(eol, std::string_view::npos) << "a line without its end: " << rest.substr(0, 120);
    EXPECT_TRUE(wholeLine(rest.substr(0, eol))) << rest.substr(0, eol);
    written += rest.substr(0, eol).find("[test] line ") != std::string_view::npos;
    rest.remove_prefix(eol + 1);
  }
  EXPECT_EQ(written + dropped, static_cast<size_t>(kLines));
}

// Standard error into a pipe (fds[0] reads it) and the log's sink off, until Restore.
struct StderrPipe {
  int fds[2] = {-1, -1};
  int saved = -1;
  LogSink prev;
  StderrPipe() : prev(SetLogSinkForTesting({})) {
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StderrPipe() {
    Restore();
    SetLogSinkForTesting(std::move(prev));
  }
  bool ok() const { return saved >= 0; }
  void Restore() {
    if (saved < 0) return;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    saved = -1;
  }
};

// A line longer than the log takes is cut at a character, never inside one; formatting a
// line longer than the stack's room still works.
TEST(Log, LongLinesAreCutAtACharacter) {
  StderrPipe pipe;
  ASSERT_TRUE(pipe.ok());
  int* p = pipe.fds;
  std::string wide;
  while (wide.size() < 40000) wide += "巢芽";
  Logf("[test] {}", wide);
  Logf("[test] short");
  EXPECT_TRUE(FlushLog(std::chrono::seconds(10)));
  pipe.Restore();
  std::string got;
  char buf[65536];
  int flags = ::fcntl(p[0], F_GETFL);
  ::fcntl(p[0], F_SETFL, flags | O_NONBLOCK);
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  size_t eol = got.find('\n');
  ASSERT_NE(eol, std::string::npos);
  std::string first = got.substr(0, eol);
  EXPECT_LT(first.size(), wide.size());
  EXPECT_TRUE(first.ends_with("巢 …") || first.ends_with("芽 …")) << first.substr(first.size() - 12);
  EXPECT_NE(got.find("[test] short\n"), std::string::npos);
}

// The flush at the end waits for the lines logged before it, not for a moment when no
// other thread is logging: beside a thread that keeps the log full, it still returns, and
// the line logged before it was written.
TEST(Log, FlushWaitsForEarlierLinesOnly) {
  StderrPipe pipe;
  ASSERT_TRUE(pipe.ok());
  int* p = pipe.fds;
  std::atomic<bool> stop{false}, hold{false}, held{false};
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  std::thread chatter([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (hold.load()) {
        held = true;
        while (hold.load() && !stop.load()) std::this_thread::yield();
        held = false;
        continue;
      }
      Logf("[test] chatter {}", i);
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The chatter holds still while the line goes in, so a drop meanwhile is this line's own:
  // it is logged again once the writer made room. Then the chatter fills the log again.
  hold = true;
  ASSERT_TRUE(testkit::Eventually([&] { return held.load(); }));
  bool taken = false;
  for (int i = 0; i < 1000 && !taken; ++i) {
    const uint64_t droppedBefore = LogDropped();
    Logf("[test] before the flush");
    taken = LogDropped() == droppedBefore;
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  hold = false;
  EXPECT_TRUE(taken);
  EXPECT_TRUE(FlushLog(std::chrono::seconds(30)));
  stop = true;
  chatter.join();
  EXPECT_TRUE(FlushLog(std::chrono::seconds(30)));
  pipe.Restore();
  reader.join();
  ::close(p[0]);
  EXPECT_NE(got.find("[test] before the flush\n"), std::string::npos);
}

}  // namespace
}  // namespace base
