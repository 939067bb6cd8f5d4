// The platform layer on POSIX systems (Linux): there is no console window to set up, a
// process started from a desktop launcher has no terminal and leads its own session, and
// web addresses go to "xdg-open".

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/environ.h"
#include "base/fs.h"
#include "base/task.h"
#include "platform.h"

namespace shell::platform {

namespace {
// The first executable of that name in PATH, else "".
std::string onPath(const char* name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(file.c_str(), X_OK) == 0) return file;
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}
}  // namespace

int ConsoleProcessCount() {
  bool terminal = ::isatty(STDIN_FILENO) || ::isatty(STDOUT_FILENO) || ::isatty(STDERR_FILENO);
  bool leader = ::getsid(0) == ::getpid();
  return !terminal && leader ? 1 : 2;
}

void SetConsoleOutputCP(unsigned) {}

void SetConsoleTitle(std::u16string_view) {}

bool CanOpenURL() {
  auto has = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  return has("DISPLAY") || has("WAYLAND_DISPLAY");
}

base::Error OpenURL(const std::string& url) {
  if (!CanOpenURL()) return base::Error::New("no display to open a browser on");

  // The opener starts with default signal handling (start-up blocks the shutdown signals)
  // and reads nothing.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  sigaddset(&dfl, SIGINT);
  sigaddset(&dfl, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Nothing of the engine's reaches the browser: no descriptor (libcurl's sockets are not
  // close-on-exec) and no secret in the environment.
  posix_spawn_file_actions_addclosefrom_np(&fa, STDERR_FILENO + 1);
  std::vector<char*> env = base::ChildEnvironment();

  // posix_spawn runs nothing of ours in the child: a shell raises the opener's OOM score (for
  // the kernel to end it, not the engine, when memory runs out) and execs it. The opener and
  // the address are arguments of the script, never part of it.
  const std::string opener = onPath("xdg-open");
  if (opener.empty()) return base::Errorf("start xdg-open: {}", base::ErrnoText(ENOENT));
  std::string sh = "/bin/sh", dashC = "-c",
              script = fmt::format("{{ echo {} >/proc/self/oom_score_adj; }} 2>/dev/null; exec \"$0\" \"$1\"",
                                   base::kChildOOMScoreAdj);
  char* argv[] = {sh.data(), dashC.data(), script.data(), const_cast<char*>(opener.c_str()),
                  const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, sh.c_str(), &fa, &attr, argv, env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Errorf("start xdg-open: {}", base::ErrnoText(rc));

  auto reap = [pid] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  };
  if (base::Go("browser", reap)) reap();
  return {};
}

}  // namespace shell::platform
