#pragma once
// Black-box tests of the engine as a program: starts the built `kestrun` executable on a
// free loopback port with a data folder of its own and a clean environment, waits until it
// answers, talks HTTP to it, sends it signals and collects what it writes. Knows nothing of
// the engine's code; only its executable, environment and HTTP interface.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/cancel.h"
#include "base/error.h"
#include "net/client.h"
#include "net/headers.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace testkit {

// The built engine: $KR_PROGRAM when set, else the executable of this build tree.
std::string ProgramPath();

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

struct ProgramOptions {
  // Variables on top of the defaults below (a value replaces a default; "" sets it empty).
  // Defaults: PATH, HOME (the program's folder), LANG, the sanitizers' options, KR_ADDR,
  // KR_DATA_DIR, KR_NO_BROWSER "1", KR_MOCK_SPEED "200" and an ORVANE_BASE_URL on
  // loopback where nothing listens, so no request can leave the machine.
  std::map<std::string, std::string> Env;
  // Variables the program must not have at all (a default among them is dropped).
  std::vector<std::string> Unset;
  // KR_ADDR; empty: 127.0.0.1 and a free port.
  std::string Addr;
  // KR_DATA_DIR; empty: "data" inside the program's own folder.
  std::string DataDir;
  // Leads a session of its own with no terminal, as when started from a desktop launcher
  // (the desktop shell then counts it as owning its console). Otherwise it gets a process
  // group of its own inside the test's session.
  bool Standalone = false;
  // Start returns once GET /api/health answers 200 (else as soon as it runs).
  bool WaitReady = true;
  // The executable; empty: ProgramPath().
  std::string Executable;
  // Its arguments, after its own name.
  std::vector<std::string> Args;
  // Limits set in the process before it starts (setrlimit), as a shell's ulimit or
  // prlimit would.
  struct Limit {
    int Resource = 0;  // RLIMIT_NOFILE, RLIMIT_AS, ...
    uint64_t Soft = 0;
    uint64_t Hard = 0;
  };
  std::vector<Limit> Limits;
  // Its standard error is a pipe that nobody reads until ReadStderr (a paused terminal, a
  // launcher that stopped reading).
  bool HoldStderr = false;
};

// A response read by Program::Raw: status, headers and body as they came.
struct RawResponse {
  int Status = 0;
  net::Headers Header;
  std::string Body;
};

class EventStream;

class Program {
 public:
  // Starts the program; with WaitReady, fails when it ends or never answers (the error
  // carries its output). The process is killed with its group when the object goes away.
  static base::Result<std::unique_ptr<Program>> Start(ProgramOptions opts = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the program again after it ended, with the same options, address and data
  // folder; the output of the earlier process is kept in front.
  base::Error Restart();

  const std::string& Addr() const { return addr_; }
  // "http://127.0.0.1:<port>" + path.
  std::string URL(std::string_view path = "/") const;
  const std::string& DataDir() const { return dataDir_; }
  // The program's own folder (working directory and HOME).
  const std::string& Dir() const { return dir_; }
  pid_t Pid() const;

  // ----- HTTP (a 60-second ceiling per request; proxies from the environment are off) -----
  base::Result<net::ClientResponse> Do(std::string method, std::string_view path, std::string body = "",
                                       net::Headers h = {});
  base::Result<net::ClientResponse> Get(std::string_view path) { return Do("GET", path); }
  base::Result<net::ClientResponse> Post(std::string_view path, std::string body = "") {
    return Do("POST", path, std::move(body));
  }
  // The body of a 2xx reply decoded as JSON; an error naming the status and body otherwise.
  base::Result<nlohmann::json> JSON(std::string method, std::string_view path, std::string body = "");
  // One request written byte for byte on a fresh connection (with "Connection: close"
  // when it has no such header), for targets an HTTP client would clean up first.
  base::Result<RawResponse> Raw(std::string_view method, std::string_view target, net::Headers h = {},
                                std::string_view body = {});
  // Opens a streamed GET (the event stream) read on a task of its own.
  std::unique_ptr<EventStream> Stream(std::string_view path = "/api/stream");
  // The same with request headers (a session cookie, say).
  std::unique_ptr<EventStream> Stream(std::string_view path, net::Headers h);

  // ----- the process -----
  base::Error Signal(int sig);
  // Waits for the end: the exit status, or 128 + the signal that ended it; nullopt when it
  // still runs after the ceiling.
  std::optional<int> Wait(std::chrono::steady_clock::duration ceiling = kEventuallyCeiling);
  bool Running() const;
  // When the process was seen to end (valid once Wait returned a status).
  std::chrono::steady_clock::time_point EndedAt() const;

  // ----- output -----
  std::string Stdout() const;
  std::string Stderr() const;  // the process log
  // Starts reading a held standard error (ProgramOptions::HoldStderr).
  void ReadStderr();
  // Waits until the process log holds text (or the ceiling passes, or the process ended
  // without it).
  bool WaitLog(std::string_view text, std::chrono::steady_clock::duration ceiling = kEventuallyCeiling) const;
  bool WaitStdout(std::string_view text, std::chrono::steady_clock::duration ceiling = kEventuallyCeiling) const;
  // Writes to the program's standard input; CloseStdin ends it.
  base::Error WriteStdin(std::string_view data);
  void CloseStdin();

 private:
  explicit Program(ProgramOptions opts);
  base::Error launch();
  base::Error waitReady();
  void reap();

  ProgramOptions opts_;
  TempDir tmp_;
  std::string dir_, dataDir_, addr_, exe_;
  bool pickedPort_ = false;
  std::unique_ptr<net::Client> http_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  pid_t pid_ = -1;
  bool running_ = false;
  int drained_ = 0;  // output pipes read to their end
  bool stderrHeld_ = false;
  int status_ = 0;
  std::chrono::steady_clock::time_point endedAt_{};
  std::string out_, err_;
  int stdin_ = -1;
  std::vector<std::thread> threads_;
};

// A streamed response being read: bytes as they arrive, and the "data:" events among them.
class EventStream {
 public:
  ~EventStream();  // closes the stream and waits for its reader
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // Every byte received so far.
  std::string Text() const;
  // The JSON of every "data: " line received so far, in order (lines that are not JSON
  // are null).
  std::vector<nlohmann::json> Events() const;
  // Waits until the received text satisfies cond, or the stream ended, or the ceiling.
  bool WaitFor(const std::function<bool(std::string_view text)>& cond,
               std::chrono::steady_clock::duration ceiling = kEventuallyCeiling) const;
  // Waits until at least n events arrived.
  bool WaitEvents(size_t n, std::chrono::steady_clock::duration ceiling = kEventuallyCeiling) const;
  // Waits for an event that satisfies pred; returns it.
  std::optional<nlohmann::json> WaitEvent(const std::function<bool(const nlohmann::json&)>& pred,
                                          std::chrono::steady_clock::duration ceiling = kEventuallyCeiling) const;
  // True once the response ended (the server closed it or the request failed).
  bool Ended() const;
  // Waits for the end; the response (status and headers are known only then), or the
  // transport error.
  base::Result<net::ClientResponse> Finish(std::chrono::steady_clock::duration ceiling = kEventuallyCeiling);
  // Cancels the request.
  void Close();

 private:
  friend class Program;
  EventStream() = default;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::optional<base::Result<net::ClientResponse>> result_;
  base::CancelSource cancel_;
  std::unique_ptr<net::Client> http_;
  std::thread reader_;
};

}  // namespace testkit
