// Child processes: started from an argument vector (never a shell), stdin from /dev/null,
// killed on cancellation and with the engine, without the engine's secrets in their
// environment; standard error is collected for the failure message. Each child leads a
// process group of its own, and the whole group is killed when the run is cancelled or the
// child ends, so nothing the tool started outlives it or keeps the call waiting.
// A child starts as a vfork-style clone that shares the engine's memory until its exec:
// copying the address space of a large, busy engine cost more than most tools' own work.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include "base/environ.h"
#include "base/scope.h"
#include "base/utf8.h"
#include "media/internal.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace media {
namespace {

namespace fs = std::filesystem;

// Standard error beyond this keeps its head (ffmpeg's input description) and its tail
// (the failure) and drops the middle.
constexpr size_t kErrKeep = 64 << 10;
constexpr size_t kOutMax = 64 << 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Reset(int fd) {
    Close();
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Moves fd above the standard three so the child's dup2 calls never clobber it.
int aboveStd(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

base::Error makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return base::ErrnoError(errno, "pipe");
  r.Reset(aboveStd(p[0]));
  w.Reset(aboveStd(p[1]));
  if (r.get() < 0 || w.get() < 0) return base::ErrnoError(errno, "pipe");
  return {};
}

// A tool path that survives the child's change of folder.
std::string resolveTool(const std::string& tool) {
  if (tool.find('/') == std::string::npos) {
    const char* path = std::getenv("PATH");
    std::string found = findTool(tool, "", path ? path : "");
    return found.empty() ? tool : found;
  }
  std::error_code ec;
  auto abs = fs::absolute(tool, ec);
  return ec ? tool : abs.string();
}

void appendCapped(std::string& buf, const char* data, size_t n) {
  buf.append(data, n);
  if (buf.size() > 4 * kErrKeep) buf.erase(kErrKeep, buf.size() - 2 * kErrKeep);
}

// What the child does between the clone and its exec. It runs on a stack of its own in
// the engine's memory, with every signal blocked, while the thread that started it waits:
// so it only reads the plan, writes its failure into it, and makes async-signal-safe
// calls. Uninstrumented: sanitizer bookkeeping on this stack would outlive the child.
struct ChildPlan {
  const ChildSpec* spec;
  pid_t parent;
  int err = 0;           // errno of the step that failed
  bool inExec = false;   // the failed step was the exec (else the change of folder)
};

std::atomic<bool> failCloseRange{false};

// Every descriptor above the standard three is closed at the exec. close_range fails on
// older kernels (before 5.9 it does not exist, before 5.11 it takes no CLOSE_RANGE_CLOEXEC),
// and libcurl's sockets carry no close-on-exec flag: then each open descriptor is marked,
// as /proc lists them, else every number up to the limit.
[[gnu::no_sanitize("address", "undefined")]] void closeInherited() {
  if (!failCloseRange.load(std::memory_order_relaxed) && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  int dir = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir >= 0) {
    alignas(8) char buf[4096];
    bool listed = true;
    while (true) {
      long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        listed = false;
        break;
      }
      for (long off = 0; off < n;) {
        struct Dirent {
          uint64_t ino;
          int64_t off;
          unsigned short reclen;
          unsigned char type;
          char name[1];
        };
        const auto* d = reinterpret_cast<const Dirent*>(buf + off);
        int fd = 0;
        bool number = d->name[0] != '\0';
        for (const char* c = d->name; *c; ++c) {
          if (*c < '0' || *c > '9') {
            number = false;
            break;
          }
          fd = fd * 10 + (*c - '0');
        }
        if (number && fd > 2 && fd != dir) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        off += d->reclen;
      }
    }
    ::close(dir);
    if (listed) return;
  }
  rlimit lim{};
  const rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY ? lim.rlim_cur : 65536;
  for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
}

[[gnu::no_sanitize("address", "undefined")]] int childMain(void* arg) {
  auto* plan = static_cast<ChildPlan*>(arg);
  const ChildSpec& spec = *plan->spec;
  // Handlers are the engine's code and would run on its memory: none may fire here. Those
  // that ignore stay ignoring, as across a fork, except SIGPIPE, which tools expect.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    if (::sigaction(sig, nullptr, &sa) != 0) continue;  // the C library's own signals
    if (sig == SIGPIPE || (sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != plan->parent) ::_exit(127);  // the engine died before the line above
  ::setpgid(0, 0);
  // Raising needs no privilege; without /proc the tool merely keeps the engine's score.
  if (int fd = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC); fd >= 0) {
    (void)!::write(fd, base::kChildOOMScoreAdj, sizeof base::kChildOOMScoreAdj - 1);
    ::close(fd);
  }
  const int fds[3] = {spec.in, spec.out, spec.err};
  for (int target = 0; target < 3; ++target) {
    // The parent's descriptors lie above the standard three (aboveStd), so none is clobbered.
    if (fds[target] == target) {
      ::fcntl(target, F_SETFD, 0);
    } else {
      ::dup2(fds[target], target);
    }
  }
  if (spec.dir && *spec.dir && ::chdir(spec.dir) != 0) {
    plan->err = errno;
    ::_exit(127);
  }
  closeInherited();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(spec.path, spec.argv, spec.envp);
  plan->err = errno;
  plan->inExec = true;
  ::_exit(127);
}

// The child's stack, one per starting thread and reused: a child uses it only until its
// exec, and its thread waits that long. A guard page below keeps an overrun from the
// engine's memory.
constexpr size_t kChildStack = 64 << 10;
struct ChildStack {
  void* base = nullptr;
  size_t size = 0;
  ~ChildStack() {
    if (base) ::munmap(base, size);
  }
  void* Top() {
    if (!base) {
      const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
      void* p = ::mmap(nullptr, kChildStack + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                       -1, 0);
      if (p == MAP_FAILED) return nullptr;
      ::mprotect(p, page, PROT_NONE);
      base = p;
      size = kChildStack + page;
    }
    return static_cast<char*>(base) + size;
  }
};

std::string waitText(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return "exit status " + std::to_string(info.si_status);
  const char* name = ::strsignal(info.si_status);
  return std::string("signal: ") + (name ? base::utf8::ToLowerASCII(name) : std::to_string(info.si_status));
}

// The children of this process and the calls that run them, for EndChildren.
struct Children {
  std::mutex mu;
  std::condition_variable cv;
  std::set<pid_t> groups;  // running children, each the leader of its group
  int calls = 0;
  bool ending = false;
};
Children& children() {
  static auto* c = new Children;  // never destroyed: the process ends with _Exit
  return *c;
}

// Registers a started child; false (the group killed) when the engine is ending.
bool enlist(pid_t pid) {
  Children& c = children();
  std::lock_guard g(c.mu);
  if (c.ending) {
    ::kill(-pid, SIGKILL);
    return false;
  }
  c.groups.insert(pid);
  return true;
}

// Before the child is reaped, while its pid still names only it; true when the engine is ending.
bool unlist(pid_t pid) {
  Children& c = children();
  std::lock_guard g(c.mu);
  c.groups.erase(pid);
  return c.ending;
}

}  // namespace

ToolCall::ToolCall() {
  Children& c = children();
  std::lock_guard g(c.mu);
  refused_ = c.ending;
  ++c.calls;
}

ToolCall::~ToolCall() {
  Children& c = children();
  std::lock_guard g(c.mu);
  if (--c.calls == 0) c.cv.notify_all();
}

bool EndChildren(std::chrono::milliseconds limit) {
  Children& c = children();
  std::unique_lock lk(c.mu);
  c.ending = true;
  for (pid_t pid : c.groups) ::kill(-pid, SIGKILL);
  return c.cv.wait_for(lk, limit, [&] { return c.calls == 0; });
}

void FailCloseRangeForTesting(bool fail) { failCloseRange = fail; }

base::Result<pid_t> startChild(const ChildSpec& spec) {
  const char* what = spec.dir && *spec.dir ? "chdir/exec" : "fork/exec";
  thread_local ChildStack stack;
  void* top = stack.Top();
  if (!top) return base::Fail(base::ErrnoError(errno, fmt::format("{} {}", what, spec.path)));
  ChildPlan plan{&spec, ::getpid()};
  // Blocked from before the clone until the child's exec, so no handler runs in it.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(childMain, top, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int cloneErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return base::Fail(base::ErrnoError(cloneErr, fmt::format("{} {}", what, spec.path)));
  // This thread went on only once the child had exec'd or ended, so plan is final.
  if (plan.err != 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return base::Fail(base::ErrnoError(plan.err, fmt::format("{} {}", what, spec.path)));
  }
  return pid;
}

RunResult spawnWait(const base::Token& tok, const std::string& dir, const std::string& tool,
                    const std::vector<std::string>& args, std::string* out) {
  // A fired token starts nothing, nor does an engine that is ending.
  if (tok.Done()) return {tok.Err(), {}};
  ToolCall call;
  if (call.Refused()) return {base::ErrCanceled, {}};

  const std::string path = resolveTool(tool);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp = base::ChildEnvironment();

  Fd devnull(aboveStd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  if (devnull.get() < 0) return {base::ErrnoError(errno, "open /dev/null"), {}};
  Fd errR, errW, outR, outW;
  if (auto err = makePipe(errR, errW)) return {err, {}};
  if (out) {
    if (auto err = makePipe(outR, outW)) return {err, {}};
  }

  ChildSpec spec{path.c_str(), argv.data(), envp.data(), devnull.get(), out ? outW.get() : devnull.get(), errW.get(),
                 dir.c_str()};
  auto started = startChild(spec);
  if (!started) return {started.error(), {}};
  const pid_t pid = *started;
  // The child's end on every way out, a failure in the loop below or in listing it
  // included: its group killed, the child unlisted and reaped, so no zombie is left that
  // EndChildren no longer waits for.
  bool enlisted = false;
  bool ending = false;
  bool reaped = false;
  auto endChild = [&]() noexcept {
    if (reaped) return;
    reaped = true;
    ending = unlist(pid) || !enlisted;
    // Whatever the tool left running in its group ends with it.
    ::kill(-pid, SIGKILL);
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  };
  DEFER(endChild());
  enlisted = enlist(pid);
  errW.Close();
  outW.Close();
  devnull.Close();

  RunResult res;
  {
    // The pid stays ours until it is reaped below, so it names no stranger's group.
    auto onCancel = tok.OnCancel([pid] { ::kill(-pid, SIGKILL); });
    // The child's end is seen apart from its pipes, which a grandchild may hold open.
    Fd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    char buf[64 << 10];
    bool errOpen = true, outOpen = out != nullptr;
    auto take = [&](int fd, bool& open) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) return true;
      if (r < 0 && errno == EAGAIN) return false;
      if (r <= 0) {
        open = false;
        return false;
      }
      if (fd == errR.get()) {
        appendCapped(res.stderrText, buf, static_cast<size_t>(r));
      } else if (out->size() < kOutMax) {
        out->append(buf, static_cast<size_t>(r));
      }
      return true;
    };
    bool ended = false;
    while ((errOpen || outOpen) && !ended) {
      pollfd fds[3];
      int n = 0;
      if (errOpen) fds[n++] = {errR.get(), POLLIN, 0};
      if (outOpen) fds[n++] = {outR.get(), POLLIN, 0};
      if (exitFd.get() >= 0) fds[n++] = {exitFd.get(), POLLIN, 0};
      if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        if (fds[i].fd == exitFd.get()) {
          ended = true;
        } else {
          (void)take(fds[i].fd, fds[i].fd == errR.get() ? errOpen : outOpen);
        }
      }
    }
    if (ended) {
      // Everything the child wrote is in the pipes by now; take it without waiting on
      // whoever else still holds them.
      for (auto [fd, open] : {std::pair{errR.get(), &errOpen}, std::pair{outR.get(), &outOpen}}) {
        if (!*open) continue;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        while (take(fd, *open)) {
        }
      }
    }
    // Wait for the exit without reaping, so the cancel hook may still kill until it is gone.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    onCancel = {};
    endChild();
    if (tok.Done()) {
      res.err = tok.Err();
    } else if (ending && !(info.si_code == CLD_EXITED && info.si_status == 0)) {
      res.err = base::ErrCanceled;  // ended with the engine, as a cancelled run's step is
    } else if (!(info.si_code == CLD_EXITED && info.si_status == 0)) {
      res.err = base::New(waitText(info));
      res.exited = true;
    }
  }
  if (!res.err) res.exited = true;
  return res;
}

base::Error run(const Kit& kit, const base::Token& tok, const std::string& tool,
                const std::vector<std::string>& args) {
  return runIn(kit, tok, "", tool, args);
}

base::Error runIn(const Kit&, const base::Token& tok, const std::string& dir, const std::string& tool,
                  const std::vector<std::string>& args) {
  if (tool.empty()) return ErrNoFFmpeg;
  RunResult r = spawnWait(tok, dir, tool, args, nullptr);
  if (!r.err) return {};
  auto tail = base::utf8::TailBytes(base::utf8::TrimSpace(r.stderrText), 600);
  return base::Error::Wrapped(fmt::format("{}: {}: {}", toolName(tool), r.err.Message(), tail), r.err);
}

std::string toolName(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace media
