// The engine's CPU per tool started: /bin/true started and reaped `count` times by the old
// start (a fork of the whole process) and by the kit's start (a clone sharing the memory
// until the exec), side by side in one process that holds the engine's threads and memory:
// `threads` threads waiting on a condition, `mib` MiB of heap written page by page, and a
// few threads that keep writing into their share of it between starts, as running lanes do.
// The CPU counted is the whole process's (getrusage RUSAGE_SELF, the children's own is not
// in it: a fork's page-table copy and the copy-on-write faults it costs every thread that
// writes afterwards), the writers' own work included, so it is an upper bound for both; the
// writers' use in the same wall time without starts and the starting thread's own CPU
// (RUSAGE_THREAD) are shown beside it.
//
//   media_spawn_bench [count] [mib] [threads]      (defaults 1000 512 64)

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "media/internal.h"

extern char** environ;

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

int64_t cpuUs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

int64_t threadCpuUs() {
  rusage ru{};
  ::getrusage(RUSAGE_THREAD, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1'000'000LL + ru.ru_utime.tv_usec + ru.ru_stime.tv_usec;
}

int64_t monoUs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1'000'000LL + ts.tv_nsec / 1000;
}

// The start the kit used before: fork, the child's set-up, exec, errno back through a pipe.
pid_t forkStart(const media::ChildSpec& spec) {
  int rep[2];
  if (::pipe2(rep, O_CLOEXEC) != 0) return -1;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    ::dup2(spec.in, 0);
    ::dup2(spec.out, 1);
    ::dup2(spec.err, 2);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(spec.path, spec.argv, spec.envp);
    int e = errno;
    ssize_t w = ::write(rep[1], &e, sizeof e);
    (void)w;
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  ::close(rep[1]);
  int e = 0;
  ssize_t got;
  do {
    got = ::read(rep[0], &e, sizeof e);
  } while (got < 0 && errno == EINTR);
  ::close(rep[0]);
  return got == sizeof e ? -1 : pid;
}

pid_t cloneStart(const media::ChildSpec& spec) {
  auto pid = media::startChild(spec);
  return pid ? *pid : -1;
}

struct Phase {  // per start, in ms
  double rawMs = 0;      // the whole process
  double writersMs = 0;  // what the writers use in that wall time without starts
  double threadMs = 0;   // the starting thread alone
  double wallMs = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  const size_t mib = argc > 2 ? static_cast<size_t>(std::atoi(argv[2])) : 512;
  const int idle = argc > 3 ? std::atoi(argv[3]) : 64;
  constexpr int kWriters = 2;

  // The engine's memory: every page written once, so it is resident and mapped.
  const size_t bytes = mib << 20;
  auto* heap = static_cast<char*>(std::malloc(bytes));
  if (!heap) return 1;
  const long page = ::sysconf(_SC_PAGESIZE);
  for (size_t i = 0; i < bytes; i += static_cast<size_t>(page)) heap[i] = 1;

  // Its threads: most wait, a few write into their share of the memory now and then.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < idle; ++i) {
    threads.emplace_back([&] {
      std::unique_lock l(mu);
      cv.wait(l, [&] { return done; });
    });
  }
  std::atomic<bool> stop{false};
  const size_t share = bytes / kWriters;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      char* base = heap + static_cast<size_t>(w) * share;
      size_t at = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // 64 pages, then a pause: a lane's bursts of work.
        for (int k = 0; k < 64; ++k) {
          base[at] += 1;
          at = (at + static_cast<size_t>(page)) % share;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }

  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int high = ::fcntl(devnull, F_DUPFD_CLOEXEC, 3);
  char path[] = "/bin/true";
  char* args[] = {path, nullptr};
  media::ChildSpec spec{path, args, environ, high, high, high, nullptr};

  // What the writers use in a span of wall time, with no starts.
  auto idleRate = [&] {
    int64_t c0 = cpuUs(), t0 = monoUs();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return static_cast<double>(cpuUs() - c0) / static_cast<double>(monoUs() - t0);
  };
  auto measure = [&](const std::function<pid_t(const media::ChildSpec&)>& start) {
    const double rate = idleRate();
    int64_t c0 = cpuUs(), t0 = monoUs(), th0 = threadCpuUs();
    for (int i = 0; i < count; ++i) {
      pid_t pid = start(spec);
      if (pid < 0) {
        std::fprintf(stderr, "start failed\n");
        std::exit(1);
      }
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    const double wall = static_cast<double>(monoUs() - t0);
    const double n = count * 1000.0;
    return Phase{static_cast<double>(cpuUs() - c0) / n, rate * wall / n, static_cast<double>(threadCpuUs() - th0) / n,
                 wall / n};
  };

  std::printf("/bin/true x %d from a process of %zu MiB resident, %d waiting and %d writing threads\n", count, mib,
              idle, kWriters);
  Phase oldP = measure(forkStart);
  Phase newP = measure(cloneStart);
  std::printf("%-20s %12s %16s %12s %10s\n", "per start, ms", "process CPU", "writers' (idle)", "thread CPU",
              "wall");
  for (auto [name, p] : {std::pair{"fork (old)", oldP}, std::pair{"clone vfork (new)", newP}}) {
    std::printf("%-20s %12.3f %16.3f %12.3f %10.3f\n", name, p.rawMs, p.writersMs, p.threadMs, p.wallMs);
  }
  std::printf("new / old engine CPU per start: %.4f (process), %.4f (starting thread)\n",
              oldP.rawMs > 0 ? newP.rawMs / oldP.rawMs : 0.0, oldP.threadMs > 0 ? newP.threadMs / oldP.threadMs : 0.0);
  std::fflush(stdout);

  stop = true;
  {
    std::lock_guard g(mu);
    done = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();
  std::free(heap);
  return 0;
}
