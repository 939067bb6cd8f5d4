// kestrun: the engine as a program. Wires every subsystem together in a fixed order, serves
// the API, the event stream, the media files and the front-end on one address until
// interrupted or terminated, and shuts down within five seconds. Takes no arguments;
// configuration comes from the environment and ".env" files.

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "api/reply.h"
#include "api/server.h"
#include "base/cancel.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/memory.h"
#include "base/task.h"
#include "base/utf8.h"
#include "catalog/catalog.h"
#include "config/config.h"
#include "events/events.h"
#include "media/media.h"
#include "net/server.h"
#include "orvane/orvane.h"
#include "pipeline/engine.h"
#include "shell.h"
#include "store/store.h"
#include "webui/webui.h"

namespace {

constexpr std::string_view kVersion = "0.1.0";
constexpr auto kChildrenLimit = std::chrono::seconds(3);
constexpr auto kShutdownLimit = std::chrono::seconds(5);
// The last lines of the log are waited for this long at most: a log nobody reads must not
// keep the process from ending.
constexpr auto kLogFlushLimit = std::chrono::seconds(1);

// The file types of everything the server sends.
constexpr std::pair<const char*, const char*> kFileTypes[] = {
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".mp4", "video/mp4"},
    {".png", "image/png"},
    {".webp", "image/webp"},
    {".json", "application/json"},
    {".woff2", "font/woff2"},
};

const shell::Desktop* desktop = nullptr;

// Ends the process at once, without clean-up: tasks may still be running, and nothing
// they hold must be torn down under them.
[[noreturn]] void quit(int status) {
  (void)base::FlushLog(kLogFlushLimit);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// One log line, then (when the process owns its console) the prompt that keeps the window
// open, and exit status 1.
template <class... A>
[[noreturn]] void fatalf(fmt::format_string<A...> f, A&&... args) {
  base::LogLine(fmt::format(f, std::forward<A>(args)...));
  (void)base::FlushLog(kLogFlushLimit);  // seen before the prompt
  if (desktop) desktop->PauseBeforeExit();
  quit(1);
}

// The bind error names the address itself; say it once.
std::string listenError(std::string_view addr, const base::Error& err) {
  std::string head = fmt::format("listen {}", addr);
  if (err.Message().starts_with(head)) return err.Message();
  return fmt::format("{}: {}", head, err.Message());
}

// A file system that keeps no locks (some network ones) says so with one of these: the
// engine goes on unguarded rather than not at all.
bool locksUnsupported(int e) { return e == ENOLCK || e == EOPNOTSUPP || e == ENOSYS || e == EINVAL; }

constexpr base::ErrorId ErrDataDirReadOnly{"data folder not writable"};

// Said in the start-up's own words, naming the folder: the usual fault is its permissions.
base::Error readOnlyDir(const std::string& dir, int e) {
  return base::Error::Wrapped(fmt::format("数据目录 {} 无法写入：{}", dir, base::ErrnoText(e)), ErrDataDirReadOnly);
}

// The data folder belongs to one engine at a time: two would each keep their own copy of
// the records over one database. The lock is held for the life of the process on a file in
// the folder and released by the kernel however the process ends, so a killed engine leaves
// nothing stale. Gives the address of the engine holding it, or nothing once it is ours
// (or the folder's file system keeps no locks).
base::Result<std::optional<std::string>> lockDataDir(const std::string& dir, std::string_view addr) {
  // Everything the engine keeps is written here, so a folder it cannot write is said first.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    if (int e = errno; e == EACCES || e == EROFS || e == EPERM) return base::Fail(readOnlyDir(dir, e));
  }
  std::string path = dir + "/kestrun.lock";
  // Not inherited by the tools the engine starts: one that outlived it would hold the folder.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    int e = errno;
    if (e == EACCES || e == EROFS || e == EPERM) return base::Fail(readOnlyDir(dir, e));
    return base::Fail(base::Errorf("open {}: {}", path, base::ErrnoText(e)));
  }
  const int e = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
  if (e == 0) {
    // The descriptor stays open until the process ends. The holder's address is for a
    // second engine's message only.
    std::string line = std::string(addr) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size())) {
      base::Logf("[start] cannot write {}: {}", path, base::ErrnoText(errno));
    }
    return std::nullopt;
  }
  if (locksUnsupported(e)) {
    base::Logf("注意：数据目录 {} 不支持文件锁（{}），无法阻止另一个引擎同时使用它", dir, base::ErrnoText(e));
    return std::nullopt;  // the descriptor stays open, as when locked
  }
  if (e != EWOULDBLOCK) {
    ::close(fd);
    return base::Fail(base::Errorf("lock {}: {}", path, base::ErrnoText(e)));
  }
  // The holder writes its address right after it takes the lock: give it a moment.
  std::string holder;
  for (int i = 0; i < 50; ++i) {
    char buf[256];
    ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    holder = std::string(base::utf8::TrimSpace(std::string_view(buf, n > 0 ? static_cast<size_t>(n) : 0)));
    if (!holder.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::close(fd);
  return holder;
}

bool browserWanted() {
  const char* v = std::getenv("KR_NO_BROWSER");
  return v == nullptr || std::string_view(v) != "1";
}

}  // namespace

int main() {
  // The shutdown signals are taken by sigwait at the end; they are blocked before any
  // thread exists so that every thread inherits the mask and none of them is interrupted.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  // Closing the terminal of a desktop engine sends SIGHUP: a shutdown like any other.
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // As many descriptors as the system grants; the server takes only its share of them.
  const uint64_t openFiles = net::RaiseOpenFileLimit();
  // Memory for the moment it runs out, so that running out ends connections, not the process.
  (void)base::HoldMemoryReserve(base::kMemoryReserve);

  config::Config cfg = config::Load();
  auto shellImpl = shell::NewDesktop();
  desktop = shellImpl.get();
  if (!cfg.SaaS()) desktop->InitConsole();

  auto listener = net::Listener::Listen(cfg.Addr);
  if (!listener) {
    if (!cfg.SaaS() && desktop->EngineRunning(cfg.Addr)) {
      std::string url = shell::UIURL(cfg.Addr);
      // Opens only where a browser can be; elsewhere it says where the engine is.
      if (browserWanted() && desktop->CanOpenBrowser()) {
        base::Logf("巢芽已在运行，正在打开 {}", url);
        (void)desktop->OpenBrowser(url);
      } else {
        base::Logf("巢芽已在运行：{}", url);
      }
      quit(0);
    }
    fatalf("{}", listenError(cfg.Addr, listener.error()));
  }

  catalog::SetRates(cfg.CNYPerUSD, cfg.Markup);
  for (const auto& [ext, type] : kFileTypes) net::RegisterContentType(ext, type);

  if (auto err = base::MakeDirs(cfg.DataDir)) fatalf("create data dir: {}", err.Message());
  auto locked = lockDataDir(cfg.DataDir, listener->Addr());
  if (!locked && base::Is(locked.error(), ErrDataDirReadOnly)) fatalf("{}", locked.error().Message());
  if (!locked) fatalf("lock data dir: {}", locked.error().Message());
  if (*locked) {
    fatalf("数据目录 {} 已由另一个引擎使用：{}", cfg.DataDir,
           (*locked)->empty() ? std::string("地址未知") : shell::UIURL(**locked));
  }
  auto opened = store::Store::Open(cfg.DataDir + "/kestrun.db");
  if (!opened) fatalf("open store: {}", opened.error().Message());
  std::shared_ptr<store::Store> st = std::move(*opened);
  std::shared_ptr<events::Hub> hub = events::NewHub(*st);

  auto ai = orvane::New(cfg.BaseURL, cfg.APIKey);
  ai->SetRPM(static_cast<int>(cfg.RPM));
  media::Kit kit = media::New(cfg.DataDir);

  auto eng = pipeline::New(cfg, st, hub, ai, kit);
  eng->Recover();

  auto srv = api::Server::New({.Cfg = cfg, .Store = st, .Hub = hub, .Engine = eng, .UI = &webui::Embedded()});
  if (!srv) fatalf("init api: {}", srv.error().Message());

  base::CancelSource stop;
  if (auto err = base::Go("stats", [eng, tok = stop.token()] { eng->StatsLoop(tok); })) {
    fatalf("stats: {}", err.Message());
  }

  net::ServerOptions opts;
  opts.HeaderTimeout = std::chrono::seconds(10);
  opts.BodyLimit = api::kDecodeLimit;
  opts.BodyBudget = static_cast<size_t>(cfg.BodyBudgetMiB) << 20;
  const net::ConnectionBudget budget = net::ConnectionsFor(openFiles);
  const bool fewConnections = budget.Connections < opts.MaxConnections;
  opts.MaxConnections = budget.Connections;
  opts.MaxRefusing = budget.Refusing;
  auto server = std::make_shared<net::Server>((*srv)->Handler(), opts);
  auto serve = [server, eng, kit, cfg, openFiles, fewConnections, opts,
                l = std::make_shared<net::Listener>(std::move(*listener))]() mutable {
    if (cfg.SaaS()) {
      base::Logf("Veloran 潮芯在线版 v{} → http://{} · 账号 {}", kVersion, cfg.Addr, cfg.AuthURL);
    } else {
      base::Logf("Kestrun 巢芽引擎 v{} → http://{}", kVersion, cfg.Addr);
    }
    base::Logf("数据目录 {} · {} · ffmpeg={}", cfg.DataDir,
               eng->Live() ? "实时模式（Orvane）" : "模拟模式（未配置 Orvane Key，可在设置页填写）", kit.HasFFmpeg());
    if (fewConnections) {
      base::Logf("[net] open-file limit {}: at most {} connections, the rest kept for the store, runs and the log",
                 openFiles, opts.MaxConnections);
    }
    // The desktop edition has no sign-in: on every interface the whole network reaches it.
    if (!cfg.SaaS() && net::AllInterfaces(cfg.Addr)) {
      base::Logf("注意：桌面版正在监听所有网络接口（{}），同一网络中的设备无需登录即可访问", cfg.Addr);
    }
    if (auto err = server->Serve(std::move(*l)); err && !base::Is(err, net::ErrServerClosed)) {
      fatalf("serve: {}", err.Message());
    }
  };
  if (auto err = base::Go("serve", serve)) fatalf("serve: {}", err.Message());

  if (!cfg.SaaS() && browserWanted() && desktop->LaunchedStandalone()) {
    base::Logf("请保持此窗口开启，关闭窗口即退出巢芽");
    (void)desktop->OpenBrowser(shell::UIURL(cfg.Addr));
  }

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }

  base::Logf("正在关闭…");
  // From here no run sends a new paid job: one accepted now could not be held once the
  // store is closed, and would be paid again by the next start. Those already on their way
  // get the same five seconds as the server to be answered and held.
  const auto stopBy = base::Clock::now() + kShutdownLimit;
  eng->BeginClose();
  (void)server->Shutdown(kShutdownLimit);
  stop.Cancel();
  // A signal that came during the shutdown is dropped; later ones end the process.
  const timespec none{};
  while (sigtimedwait(&stopSignals, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
  if (auto err = eng->Close(stopBy)) base::Logf("close store: {}", err.Message());
  // Runs end with the process, but their tools go first and take their temporary files.
  if (!media::EndChildren(kChildrenLimit)) base::Logf("[media] tool calls still open at exit");
  quit(0);
}
