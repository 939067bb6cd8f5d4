#include "base/log.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>

namespace base {

namespace {

// The buffer between the loggers and the writer: a ring of bytes, whole lines only. Its
// size bounds what a stalled reader can make the process hold.
constexpr size_t kRing = 256 * 1024;
// A longer line is cut here, so that one line never takes the whole ring.
constexpr size_t kLongestLine = 16 * 1024;
constexpr std::string_view kCut = " …";
// The writer is asked for again at most this often after the system refused its thread.
constexpr auto kWriterRetry = std::chrono::seconds(1);
// A process that ends through exit() waits this long at most for its last lines.
constexpr auto kExitFlush = std::chrono::seconds(1);

struct State {
  std::mutex mu;
  std::condition_variable wake;     // the writer: bytes to write
  std::condition_variable written;  // FlushLog: bytes were written
  char ring[kRing];
  size_t head = 0;  // where the next byte goes
  size_t used = 0;  // bytes queued, ending at head
  uint64_t queuedTotal = 0;   // bytes ever queued
  uint64_t writtenTotal = 0;  // of those, bytes the writer is done with
  uint64_t dropped = 0;         // lost since the last notice was queued
  uint64_t droppedTotal = 0;
  bool writer = false;          // the writer thread runs
  bool starting = false;        // a thread is being asked for
  std::chrono::steady_clock::time_point retryAt{};

  std::mutex sinkMu;
  LogSink sink;
  bool hasSink = false;  // read under mu, so the common path takes one lock
};

// Built in place once and never destroyed: the writer may still run while the process
// ends, and the state must outlive it.
State& state() {
  alignas(State) static unsigned char storage[sizeof(State)];
  static State* s = new (storage) State;
  return *s;
}

// "2006/01/02 15:04:05 " of now, into out (at least 32 bytes); its length.
size_t stamp(char* out) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return std::strftime(out, 32, "%Y/%m/%d %H:%M:%S ", &tm);
}

size_t freeBytes(const State& s) { return kRing - s.used; }

// Appends bytes to the ring; the caller checked the room (under mu).
void put(State& s, std::string_view bytes) {
  size_t first = std::min(bytes.size(), kRing - s.head);
  std::memcpy(s.ring + s.head, bytes.data(), first);
  std::memcpy(s.ring, bytes.data() + first, bytes.size() - first);
  s.head = (s.head + bytes.size()) % kRing;
  s.used += bytes.size();
  s.queuedTotal += bytes.size();
}

// The whole line for message, with its time and newline, into out (at least
// 32 + kLongestLine + kCut.size() + 1 bytes); its length.
size_t compose(char* out, std::string_view message) {
  size_t n = stamp(out);
  if (message.size() > kLongestLine) {
    // Cut before a UTF-8 continuation byte, never inside a character.
    size_t keep = kLongestLine;
    while (keep > 0 && (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) --keep;
    std::memcpy(out + n, message.data(), keep);
    n += keep;
    std::memcpy(out + n, kCut.data(), kCut.size());
    n += kCut.size();
  } else {
    std::memcpy(out + n, message.data(), message.size());
    n += message.size();
  }
  if (n == 0 || out[n - 1] != '\n') out[n++] = '\n';
  return n;
}

constexpr size_t kLineRoom = 32 + kLongestLine + 8;

// When lines were lost and there is room again, the line that says so goes first (under mu).
void putNotice(State& s) {
  if (s.dropped == 0) return;
  char line[160];
  size_t n = stamp(line);
  auto r = fmt::format_to_n(line + n, sizeof line - n - 1, "[log] {} lines dropped: standard error was not read",
                            s.dropped);
  n += r.size;
  line[n++] = '\n';
  if (freeBytes(s) < n) return;
  put(s, std::string_view(line, n));
  s.dropped = 0;
}

// Writes what is queued to standard error, for as long as the process lives.
void writerLoop() {
  pthread_setname_np(pthread_self(), "log");
  State& s = state();
  std::unique_lock lk(s.mu);
  while (true) {
    s.wake.wait(lk, [&] { return s.used > 0; });
    size_t tail = (s.head + kRing - s.used) % kRing;
    size_t n = std::min(s.used, kRing - tail);
    const char* from = s.ring + tail;
    lk.unlock();
    // Only this thread frees bytes, so the span stays as it is while it is written.
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(STDERR_FILENO, from + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
      } else if (w < 0 && errno == EINTR) {
        continue;
      } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{STDERR_FILENO, POLLOUT, 0};
        (void)::poll(&p, 1, 1000);
      } else {
        break;  // closed or failing: what is queued cannot be written anywhere
      }
    }
    lk.lock();
    s.used -= n;
    s.writtenTotal += n;
    putNotice(s);
    s.written.notify_all();
  }
}

// Starts the writer unless it runs; outside mu. A refusal leaves the lines queued, and a
// later line asks again.
void ensureWriter(State& s) {
  {
    std::lock_guard g(s.mu);
    if (s.writer || s.starting || std::chrono::steady_clock::now() < s.retryAt) return;
    s.starting = true;
  }
  bool ok = true;
  try {
    std::thread(writerLoop).detach();
  } catch (...) {
    ok = false;
  }
  {
    std::lock_guard g(s.mu);
    s.starting = false;
    s.writer = ok;
    if (!ok) s.retryAt = std::chrono::steady_clock::now() + kWriterRetry;
  }
  if (ok) std::atexit([] { (void)FlushLog(kExitFlush); });
}

}  // namespace

namespace internal {
void LogLost() noexcept {
  State& s = state();
  std::lock_guard g(s.mu);
  ++s.dropped;
  ++s.droppedTotal;
}
}  // namespace internal

void LogLine(std::string_view message) noexcept {
  State& s = state();
  bool sinked = false;
  {
    std::lock_guard g(s.mu);
    sinked = s.hasSink;
  }
  if (sinked) {
    std::lock_guard g(s.sinkMu);
    if (s.sink) {
      try {
        s.sink(message);
      } catch (...) {
      }
      return;
    }
  }
  char line[kLineRoom];
  size_t n = compose(line, message);
  bool start = false;
  {
    std::lock_guard g(s.mu);
    putNotice(s);
    if (s.dropped == 0 && freeBytes(s) >= n) {
      put(s, std::string_view(line, n));
      s.wake.notify_one();
    } else {
      ++s.dropped;
      ++s.droppedTotal;
    }
    start = !s.writer;
  }
  if (start) ensureWriter(s);
}

bool FlushLog(std::chrono::milliseconds limit) noexcept {
  State& s = state();
  ensureWriter(s);
  std::unique_lock lk(s.mu);
  // Only the lines queued so far: another thread that keeps logging must not hold the exit.
  const uint64_t upTo = s.queuedTotal;
  return s.written.wait_for(lk, limit, [&] { return s.writtenTotal >= upTo; });
}

uint64_t LogDropped() noexcept {
  State& s = state();
  std::lock_guard g(s.mu);
  return s.droppedTotal;
}

LogSink SetLogSinkForTesting(LogSink sink) {
  State& s = state();
  std::lock_guard g(s.sinkMu);
  LogSink prev = std::move(s.sink);
  s.sink = std::move(sink);
  std::lock_guard g2(s.mu);
  s.hasSink = static_cast<bool>(s.sink);
  return prev;
}

}  // namespace base
