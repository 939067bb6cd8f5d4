/*
 * Runs an executable as a child process on a loopback address and gives tests its HTTP side,
 * signals, standard input and output. Start builds the object, then launches and polls the health
 * path, moving to a new port if the picked one was lost. Each launch starts three threads: two
 * append the output pipes to strings and one waits for the process to end. They share the process
 * state under one mutex and wake waiters through one condition variable, and they must be joined
 * before the next launch. An event stream works the same way, with a reader thread that fills its
 * text and stores the final result.
 */
#include "testing/program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"

extern char** environ;

namespace testkit {
namespace {

// Do applies this to a whole request; Raw applies it to each receive, so a reply that keeps
// trickling in can take longer in total.
constexpr auto kRequestCeiling = std::chrono::seconds(60);
// Counts launches including the first, so a lost port leads to at most four relaunches.
constexpr int kPortTries = 5;

// Variables handed through from the test's own environment.
constexpr const char* kPassed[] = {"PATH", "LANG", "LC_ALL", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                   "LSAN_OPTIONS", "TSAN_OPTIONS", "TMPDIR"};

// The -1 makes a second call harmless and is what WriteStdin takes to mean closed.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Reads fd to its end into into (under mu), waking cv after every piece; counts the pipe
// in ended once it is read to its end.
void drain(int fd, std::mutex& mu, std::condition_variable& cv, std::string& into, int& ended) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both count as the end, so Wait is not left waiting for a pipe
    // that failed.
    if (n <= 0) break;
    {
      // The lock covers only the append, never the blocking read, so other threads can look at the
      // output while the child is silent.
      std::lock_guard lk(mu);
      into.append(buf, static_cast<size_t>(n));
    }
    cv.notify_all();
  }
  ::close(fd);
  {
    std::lock_guard lk(mu);
    ++ended;
  }
  cv.notify_all();
}

net::ClientOptions clientOptions() {
  net::ClientOptions o;
  // A proxy taken from the environment could carry these loopback requests out of the test's
  // reach.
  o.EnvProxy = false;
  o.ConnectTimeout = std::chrono::seconds(10);
  return o;
}

// Decodes a chunked body; what cannot be decoded is returned as it is.
std::string unchunk(std::string_view in) {
  // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1 and gives n = 5, the data starts at 3,
  // and the next size line is at 1 + 2 + 5 + 2 = 10, where the 0 ends the loop.
  std::string out;
  size_t at = 0;
  while (at < in.size()) {
    size_t eol = in.find("\r\n", at);
    if (eol == std::string_view::npos) return std::string(in);
    // strtoull stops at the first character that is not a hex digit, so a chunk extension after
    // the size is ignored.
    size_t n = std::strtoull(std::string(in.substr(at, eol - at)).c_str(), nullptr, 16);
    if (n == 0) break;
    // A chunk cut short gives back the whole input, chunk sizes included, and drops what was
    // decoded so far.
    if (eol + 2 + n > in.size()) return std::string(in);
    out.append(in.substr(eol + 2, n));
    at = eol + 2 + n + 2;
  }
  return out;
}

}  // namespace

// A KR_PROGRAM that is set but empty counts as unset. An empty result makes Start fail with a
// message of its own.
std::string ProgramPath() {
  if (const char* p = std::getenv("KR_PROGRAM"); p && *p) return p;
#ifdef KR_PROGRAM_PATH
  return KR_PROGRAM_PATH;
#else
  return "";
#endif
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The socket
// is closed before returning, so the port is not reserved. Returns 0 on failure.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// A constructor cannot return an error, so an empty folder or executable is left for Start to
// detect. The paths chosen here stay the same for later launches.
Program::Program(ProgramOptions opts) : opts_(std::move(opts)), tmp_("kr-program-") {
  dir_ = tmp_.Path().string();
  dataDir_ = opts_.DataDir.empty() ? tmp_.File("data") : opts_.DataDir;
  exe_ = opts_.Executable.empty() ? ProgramPath() : opts_.Executable;
  pickedPort_ = opts_.Addr.empty();
  addr_ = pickedPort_ ? fmt::format("127.0.0.1:{}", FreePort()) : opts_.Addr;
  http_ = std::make_unique<net::Client>(clientOptions());
}

base::Result<std::unique_ptr<Program>> Program::Start(ProgramOptions opts) {
  std::unique_ptr<Program> p(new Program(std::move(opts)));
  if (p->dir_.empty()) return base::Fail(base::Error::New("program: cannot make a temporary folder"));
  if (p->exe_.empty()) return base::Fail(base::Error::New("program: no executable (set KR_PROGRAM)"));
  for (int tries = 1;; ++tries) {
    // A failed launch is returned at once; only a program that ran and then lost its port is tried
    // again.
    TRY(p->launch());
    if (!p->opts_.WaitReady) return p;
    base::Error err = p->waitReady();
    if (!err) return p;
    // Another process may have taken the port between picking and binding it.
    bool portLost = p->pickedPort_ && !p->Running() && p->Stderr().find("listen ") != std::string::npos;
    // On the way out the object is destroyed, which kills whatever is left of the process group.
    if (!portLost || tries == kPortTries) return base::Fail(err);
    // The old threads must be joined before launch adds new ones and resets the state they write
    // to.
    p->reap();
    p->addr_ = fmt::format("127.0.0.1:{}", FreePort());
  }
}

Program::~Program() {
  {
    std::lock_guard lk(mu_);
    // A negative pid addresses the whole process group, so children of the program go too. Once
    // running_ is false the number may belong to another process, hence the check.
    if (running_ && pid_ > 0) ::kill(-pid_, SIGKILL);
    // The standard error thread may still be waiting for this flag; without the release, the join
    // in reap would never return.
    stderrHeld_ = false;
  }
  cv_.notify_all();
  reap();
}

void Program::ReadStderr() {
  {
    std::lock_guard lk(mu_);
    stderrHeld_ = false;
  }
  cv_.notify_all();
}

// Blocks until the process has ended, both output pipes reached their end and standard error is no
// longer held. It must be called without mu_, since the threads need that lock to finish.
void Program::reap() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::lock_guard lk(mu_);
  closeFd(stdin_);
}

base::Error Program::Restart() {
  // With a live process, reap would block on the thread that waits for its end.
  if (Running()) return base::Error::New("program: still running");
  reap();
  TRY(launch());
  if (opts_.WaitReady) TRY(waitReady());
  return {};
}

base::Error Program::launch() {
  std::map<std::string, std::string> env;
  // The environment is built in layers: passed variables, then the defaults, then Env, then Unset,
  // so a name in both Env and Unset ends up absent.
  for (const char* name : kPassed) {
    if (const char* v = std::getenv(name)) env[name] = v;
  }
  env["HOME"] = dir_;
  env["KR_ADDR"] = addr_;
  env["KR_DATA_DIR"] = dataDir_;
  env["KR_NO_BROWSER"] = std::string("1");  // the bare literal trips a false GCC 12 -Wrestrict warning
  env["KR_MOCK_SPEED"] = "200";
  env["ORVANE_BASE_URL"] = "http://127.0.0.1:9/v1";
  env["ORVANE_AUTH_URL"] = "http://127.0.0.1:9";
  for (const auto& [k, v] : opts_.Env) env[k] = v;
  for (const auto& k : opts_.Unset) env.erase(k);
  std::vector<std::string> envText;
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  // The pointers are taken only after envText is complete, because a growing vector moves its
  // strings. envText must then stay alive and unchanged until the fork.
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = exe_;
  std::vector<std::string> args = opts_.Args;
  std::vector<char*> argv{exe.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string dir = dir_;
  // Plain values, read in the child where nothing may be allocated.
  std::vector<std::pair<int, rlimit>> limits;
  for (const auto& l : opts_.Limits) {
    limits.push_back({l.Resource, rlimit{static_cast<rlim_t>(l.Soft), static_cast<rlim_t>(l.Hard)}});
  }

  // The first three pipes become the child's standard streams. The fourth, rep, carries an errno
  // back if the child fails before or in execve; close-on-exec shuts it when execve succeeds.
  int in[2], out[2], err[2], rep[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return base::Errorf("pipe: {}", base::ErrnoText(errno));
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(rep, O_CLOEXEC) != 0) {
    return base::Errorf("pipe: {}", base::ErrnoText(errno));
  }
  const bool standalone = opts_.Standalone;
  // Taken before the fork so the child has a value to compare its parent with.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return base::Errorf("fork: {}", base::ErrnoText(errno));
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal will come; a changed parent pid
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);
    // Either call makes the child the leader of its own group, which is what lets the destructor
    // kill by -pid_.
    if (standalone) {
      ::setsid();
    } else {
      ::setpgid(0, 0);
    }
    // Blocked and ignored signals survive execve, so whatever the test process had set would
    // otherwise carry over into the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(s, &dfl, nullptr);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Holds the first failure; the steps after it are skipped, so the parent reports the original
    // cause.
    int e = 0;
    for (const auto& [resource, value] : limits) {
      if (e == 0 && ::setrlimit(resource, &value) != 0) e = errno;
    }
    if (e == 0 && ::chdir(dir.c_str()) != 0) e = errno;
    // Descriptors from 3 up are only marked close-on-exec, not closed, because rep[1] is still
    // needed to report a failed execve.
    if (e == 0) {
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execve(exe.c_str(), argv.data(), envp.data());
      e = errno;
    }
    (void)!::write(rep[1], &e, sizeof e);
    ::_exit(127);
  }
  // Left out for a standalone child: if the parent made it a group leader first, its setsid would
  // fail.
  if (!standalone) ::setpgid(pid, pid);  // from both sides, whichever runs first
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  ::close(rep[1]);
  // The parent has closed its copies of the child's ends by now. With rep[1] open this read would
  // never see the end, and with out[1] or err[1] open the drains would not either.
  int childErrno = 0;
  ssize_t got;
  do {
    got = ::read(rep[0], &childErrno, sizeof childErrno);
  } while (got < 0 && errno == EINTR);
  ::close(rep[0]);
  // A full int means the child failed before becoming the program; zero bytes means execve
  // succeeded and closed the pipe.
  if (got == static_cast<ssize_t>(sizeof childErrno)) {
    int st;
    // No waiting thread exists yet, so the failed child is collected here.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    return base::Errorf("start {}: {}", exe_, base::ErrnoText(childErrno));
  }

  {
    // Set before the threads start, so a process that ends at once cannot have its running_ =
    // false overwritten.
    std::lock_guard lk(mu_);
    pid_ = pid;
    running_ = true;
    drained_ = 0;
    stdin_ = in[1];
    stderrHeld_ = opts_.HoldStderr;
  }
  threads_.emplace_back([this, fd = out[0]] { drain(fd, mu_, cv_, out_, drained_); });
  // While held, the pipe fills up and the program's writes to it can block, which is the situation
  // HoldStderr is there to create.
  threads_.emplace_back([this, fd = err[0]] {
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return !stderrHeld_; });
    }
    drain(fd, mu_, cv_, err_, drained_);
  });
  threads_.emplace_back([this, pid] {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lk(mu_);
      running_ = false;
      // An exit with code 3 gives 3; a death by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      endedAt_ = std::chrono::steady_clock::now();
    }
    cv_.notify_all();
  });
  return {};
}

base::Error Program::waitReady() {
  const auto until = std::chrono::steady_clock::now() + kEventuallyCeiling;
  net::ClientRequest req;
  req.URL = URL("/api/health");
  req.Timeout = std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    auto res = http_->Do(req);
    if (res && res->Status == 200) return {};
    std::unique_lock lk(mu_);
    if (!running_) {
      // err_ is read directly because mu_ is already held; Stderr() would lock the same mutex
      // again.
      return base::Errorf("program ended with status {} before answering:\n{}", status_, err_);
    }
    // Waits 20 ms at most between attempts; new output or the end of the process wakes it sooner.
    cv_.wait_for(lk, std::chrono::milliseconds(20));
  }
  return base::Errorf("program did not answer on {}:\n{}", addr_, Stderr());
}

std::string Program::URL(std::string_view path) const { return fmt::format("http://{}{}", addr_, path); }

pid_t Program::Pid() const {
  std::lock_guard lk(mu_);
  return pid_;
}

base::Result<net::ClientResponse> Program::Do(std::string method, std::string_view path, std::string body,
                                              net::Headers h) {
  net::ClientRequest req;
  req.Method = std::move(method);
  req.URL = URL(path);
  req.Header = std::move(h);
  req.Body = std::move(body);
  req.Timeout = kRequestCeiling;
  // Tests get the redirect reply itself, not the page it points to.
  req.FollowRedirects = false;
  return http_->Do(req);
}

base::Result<nlohmann::json> Program::JSON(std::string method, std::string_view path, std::string body) {
  // Built first, since method is moved away in the next call.
  std::string what = fmt::format("{} {}", method, path);
  auto res = TRY(Do(std::move(method), path, std::move(body)));
  if (res.Status < 200 || res.Status > 299) {
    return base::Fail(base::Errorf("{} → {}: {}", what, res.Status, res.Body));
  }
  // The false turns parse exceptions off; bad input comes back as a discarded value instead.
  auto doc = nlohmann::json::parse(res.Body, nullptr, false);
  if (doc.is_discarded()) return base::Fail(base::Errorf("{}: not JSON: {}", what, res.Body));
  return doc;
}

base::Result<RawResponse> Program::Raw(std::string_view method, std::string_view target, net::Headers h,
                                       std::string_view body) {
  size_t colon = addr_.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(addr_.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, addr_.substr(0, colon).c_str(), &a.sin_addr) != 1) {
    return base::Fail(base::Errorf("raw: {} is not an IPv4 address", addr_));
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("socket: {}", base::ErrnoText(errno)));
  timeval tv{.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kRequestCeiling).count(), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("connect {}: {}", addr_, base::ErrnoText(e)));
  }
  if (!h.Has("Host")) h.Set("Host", addr_);
  // The reply is read until the connection closes, so a server keeping it open would hold the loop
  // until the receive timeout.
  if (!h.Has("Connection")) h.Set("Connection", "close");
  if (!body.empty() && !h.Has("Content-Length")) h.Set("Content-Length", std::to_string(body.size()));
  std::string msg = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  for (const auto& [k, v] : h) msg += k + ": " + v + "\r\n";
  msg += "\r\n";
  msg.append(body);
  for (size_t sent = 0; sent < msg.size();) {
    // send may take only part of the message, hence the loop. MSG_NOSIGNAL turns a broken
    // connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close, which may change errno.
      int e = errno;
      ::close(fd);
      return base::Fail(base::Errorf("send: {}", base::ErrnoText(e)));
    }
    sent += static_cast<size_t>(n);
  }
  std::string in;
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // A close, an error and a timeout all end the reading; whatever arrived by then is parsed.
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);

  size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos || !in.starts_with("HTTP/1.")) {
    return base::Fail(base::Errorf("raw: no response head in {:?}", in.substr(0, 200)));
  }
  RawResponse r;
  std::string_view head(in.data(), headEnd);
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp = line.find(' ');
  // In "HTTP/1.1 404 Not Found" the first space is at 8, and the three characters after it give
  // 404. A status line without a space gives 0.
  r.Status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  // eol marks the end of the line before the field, so each turn reads the field after it and
  // moves on; at the last field next is npos and the loop ends. Lines without a colon are skipped.
  while (eol != std::string_view::npos) {
    size_t next = head.find("\r\n", eol + 2);
    std::string_view field = head.substr(eol + 2, next == std::string_view::npos ? head.npos : next - eol - 2);
    size_t c = field.find(':');
    if (c != std::string_view::npos) {
      std::string_view v = field.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.Header.Add(field.substr(0, c), v);
    }
    eol = next;
  }
  std::string_view rest = std::string_view(in).substr(headEnd + 4);
  // Content-Length is not consulted: the body is everything after the head, decoded only when the
  // header is exactly "chunked".
  r.Body = r.Header.Get("Transfer-Encoding") == "chunked" ? unchunk(rest) : std::string(rest);
  return r;
}

std::unique_ptr<EventStream> Program::Stream(std::string_view path) { return Stream(path, {}); }

std::unique_ptr<EventStream> Program::Stream(std::string_view path, net::Headers h) {
  std::unique_ptr<EventStream> s(new EventStream());
  s->http_ = std::make_unique<net::Client>(clientOptions());
  net::ClientRequest req;
  req.URL = URL(path);
  req.Header = std::move(h);
  req.Token = s->cancel_.token();
  // The thread and the sink keep this plain pointer. It stays valid because the stream lives on
  // the heap and its destructor joins the reader.
  EventStream* raw = s.get();
  req.BodySink = [raw](std::string_view piece) -> base::Error {
    {
      std::lock_guard lk(raw->mu_);
      raw->text_.append(piece);
    }
    raw->cv_.notify_all();
    return {};
  };
  s->reader_ = std::thread([raw, req = std::move(req)] {
    auto res = raw->http_->Do(req);
    {
      // The result and the flag change under one lock, so whoever sees ended_ can read result_.
      std::lock_guard lk(raw->mu_);
      raw->result_ = std::move(res);
      raw->ended_ = true;
    }
    raw->cv_.notify_all();
  });
  return s;
}

base::Error Program::Signal(int sig) {
  // The lock spans the check and the kill, so running_ cannot change between them. The signal goes
  // to the process alone, not to its group.
  std::lock_guard lk(mu_);
  if (!running_) return base::Error::New("program: not running");
  if (::kill(pid_, sig) != 0) return base::Errorf("kill: {}", base::ErrnoText(errno));
  return {};
}

std::optional<int> Program::Wait(std::chrono::steady_clock::duration ceiling) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, ceiling, [&] { return !running_ && pid_ > 0; })) return std::nullopt;
  // What the process wrote last may still be in its pipes. A child it left behind can hold
  // them open, so this wait is bounded.
  cv_.wait_for(lk, std::chrono::seconds(5), [&] { return drained_ == 2; });
  // Returned even if a pipe is still open. While standard error is held drained_ cannot reach 2,
  // so the full five seconds pass first.
  return status_;
}

bool Program::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::chrono::steady_clock::time_point Program::EndedAt() const {
  std::lock_guard lk(mu_);
  return endedAt_;
}

std::string Program::Stdout() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Program::Stderr() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool Program::WaitLog(std::string_view text, std::chrono::steady_clock::duration ceiling) const {
  std::unique_lock lk(mu_);
  // The wait also stops when the process ends, so the text is searched once more to tell the two
  // cases apart. After a Restart, text logged by the earlier process still matches.
  return cv_.wait_for(lk, ceiling, [&] { return err_.find(text) != std::string::npos || !running_; }) &&
         err_.find(text) != std::string::npos;
}

bool Program::WaitStdout(std::string_view text, std::chrono::steady_clock::duration ceiling) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, ceiling, [&] { return out_.find(text) != std::string::npos || !running_; }) &&
         out_.find(text) != std::string::npos;
}

base::Error Program::WriteStdin(std::string_view data) {
  // Held through the writing, so CloseStdin cannot close the descriptor halfway.
  std::lock_guard lk(mu_);
  if (stdin_ < 0) return base::Error::New("program: standard input closed");
  while (!data.empty()) {
    ssize_t n = ::write(stdin_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Errorf("write stdin: {}", base::ErrnoText(errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void Program::CloseStdin() {
  std::lock_guard lk(mu_);
  closeFd(stdin_);
}

// ----- EventStream -----

EventStream::~EventStream() {
  // Cancelling comes first; otherwise the join could wait on a stream the server never ends.
  Close();
  if (reader_.joinable()) reader_.join();
}

std::string EventStream::Text() const {
  std::lock_guard lk(mu_);
  return text_;
}

std::vector<nlohmann::json> EventStream::Events() const {
  // Parses a copy from the start on each call. Text is only appended, so an event keeps its index
  // from call to call, which WaitEvent relies on.
  std::string text = Text();
  std::vector<nlohmann::json> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    if (eol == std::string::npos) break;  // a line still arriving
    std::string_view line(text.data() + at, eol - at);
    if (line.starts_with("data: ")) {
      auto doc = nlohmann::json::parse(line.substr(6), nullptr, false);
      // A null holds the place of a line that is not JSON, so it still counts as an event.
      out.push_back(doc.is_discarded() ? nlohmann::json() : std::move(doc));
    }
    at = eol + 1;
  }
  return out;
}

bool EventStream::WaitFor(const std::function<bool(std::string_view)>& cond,
                          std::chrono::steady_clock::duration ceiling) const {
  std::unique_lock lk(mu_);
  // cond runs with mu_ held and possibly many times, so it must not call this stream's own
  // methods.
  cv_.wait_for(lk, ceiling, [&] { return cond(text_) || ended_; });
  return cond(text_);
}

bool EventStream::WaitEvents(size_t n, std::chrono::steady_clock::duration ceiling) const {
  // WaitEvent offers each event to the predicate once, so the counter is exact: with n = 2 the
  // first event makes it 1 and is refused, the second makes it 2 and ends the wait.
  return WaitEvent([count = size_t(0), n](const nlohmann::json&) mutable { return ++count >= n; }, ceiling)
      .has_value();
}

std::optional<nlohmann::json> EventStream::WaitEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                                     std::chrono::steady_clock::duration ceiling) const {
  const auto until = std::chrono::steady_clock::now() + ceiling;
  size_t seen = 0;  // events already offered to pred
  for (;;) {
    auto evs = Events();
    for (; seen < evs.size(); ++seen) {
      // Runs without the lock, so unlike the condition of WaitFor, pred may call the stream's
      // methods.
      if (pred(evs[seen])) return evs[seen];
    }
    std::unique_lock lk(mu_);
    if (ended_ || std::chrono::steady_clock::now() >= until) {
      // Events may have arrived since the last look, so they get a final pass. The lock is
      // released first because Events takes it too.
      lk.unlock();
      evs = Events();
      for (; seen < evs.size(); ++seen) {
        if (pred(evs[seen])) return evs[seen];
      }
      return std::nullopt;
    }
    size_t have = text_.size();
    cv_.wait_until(lk, until, [&] { return text_.size() != have || ended_; });
  }
}

bool EventStream::Ended() const {
  std::lock_guard lk(mu_);
  return ended_;
}

base::Result<net::ClientResponse> EventStream::Finish(std::chrono::steady_clock::duration ceiling) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, ceiling, [&] { return ended_; })) {
    return base::Fail(base::Error::New("stream: still open"));
  }
  // A copy, so Finish can be called again. Running into the ceiling leaves the request going.
  return *result_;
}

// Does not wait for the reader; Finish or the destructor does that.
void EventStream::Close() { cancel_.Cancel(); }

}  // namespace testkit
