// The outgoing HTTP client over libcurl. Each call runs one easy handle inside a multi
// handle of its own so that a cancelled token can wake the transfer at once; handle pairs
// are kept between calls, which keeps their connections for reuse.

#include "net/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/utf8.h"
#include "net/internal.h"

namespace net {

// Checks a request, runs it as a libcurl transfer on the calling thread, and turns the outcome
// into a ClientResponse or an error. Do borrows a handle pair, points the callbacks at a Transfer
// on its own stack, and drives the multi handle until the transfer ends or the token is cancelled.
// The callbacks leave headers, body and their reasons for stopping in that Transfer. Do consults
// those reasons as well as the curl code, because a callback's stop reaches it as a general write
// or connect error. Concurrent calls share the idle pairs under one mutex, and the DNS and TLS
// session caches under a mutex per kind.
constexpr base::ErrorId ErrBadHeader{"invalid header"};
constexpr base::ErrorId ErrBadURL{"invalid URL"};
constexpr base::ErrorId ErrTooLarge{"response body too large"};
constexpr base::ErrorId ErrTooManyRedirects{"too many redirects"};
constexpr base::ErrorId ErrUnsupportedScheme{"unsupported protocol scheme"};
constexpr base::ErrorId ErrAddressRefused{"address not allowed"};

namespace {

constexpr size_t kIdleHandles = 16;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether a failed transfer ran out of descriptors or memory rather than reaching a peer
// that is down. libcurl keeps no errno when socket() fails (it reports "Failed to connect
// … after 0 ms"), so a connect failure asks whether one more descriptor can be had now.
bool outOfResources(CURLcode code) {
  if (code == CURLE_OUT_OF_MEMORY) return true;
  // Other failures, such as a time-out, are not put down to missing resources, so no probe is made
  // for them.
  if (code != CURLE_COULDNT_CONNECT && code != CURLE_COULDNT_RESOLVE_HOST) return false;
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  // errno still belongs to the failed open here; a call put in between could overwrite it.
  return base::ResourceErrno(errno);
}

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  const ClientRequest* req = nullptr;
  const ClientOptions* opts = nullptr;
  ClientResponse resp;
  // Unlike sink_state, this is not reset when a new response starts, so MaxBody counts over the
  // whole transfer.
  uint64_t received = 0;
  bool over_cap = false;
  int sink_state = 0;  // 0: not decided for this response, 1: to the sink, 2: to Body
  base::Error sink_err;
  // Addresses AllowIP turned down and let through since the last status line; Do compares the two
  // to tell a refusal from a failed connect.
  int refused = 0;
  int allowed = 0;
};

size_t OnBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  uint64_t cap = t->req->MaxBody;
  size_t take = len;
  // With MaxBody 10, 8 bytes received and a chunk of 5, take becomes 2: those 2 are still
  // delivered, then 0 is returned to stop. A body of exactly 10 bytes never sets over_cap.
  if (cap > 0 && t->received + len > cap) {
    t->over_cap = true;
    take = static_cast<size_t>(cap - t->received);
  }
  if (take > 0) {
    std::string_view chunk(data, take);
    if (t->sink_state == 0) {
      long status = 0;
      // The status is known by the time body bytes arrive, so the choice between sink and Body is
      // made at the first chunk and kept for the rest of that response.
      curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
      t->sink_state = t->req->BodySink && status < 400 ? 1 : 2;
    }
    if (t->sink_state == 1) {
      if (auto err = t->req->BodySink(chunk)) {
        t->sink_err = err;
        // A count other than len makes libcurl end the transfer with a write error; the sink's own
        // error is kept in sink_err for Do to return.
        return 0;
      }
    } else {
      t->resp.Body.append(chunk);
    }
    t->received += take;
  }
  return t->over_cap ? 0 : len;  // 0 stops the transfer
}

// libcurl hands over one header line per call, status lines and the closing blank line included.
// The data is not null-terminated, and returning anything but the full length would abort the
// transfer.
size_t OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->resp.Header = {};  // a new response (after a redirect or an interim 100)
    t->sink_state = 0;
    // This hop connected; a redirect's own connection attempts are counted afresh.
    t->refused = t->allowed = 0;
    return len;
  }
  auto colon = line.find(':');
  // Skips the blank line, lines without a name, and folded continuation lines that begin with a
  // space or tab.
  if (colon != std::string_view::npos && colon > 0 && line.front() != ' ' && line.front() != '\t') {
    t->resp.Header.Add(std::string(line.substr(0, colon)), std::string(internal::TrimOWS(line.substr(colon + 1))));
  }
  return len;
}

// A non-zero return aborts the transfer, so a cancelled token also takes effect while
// curl_multi_perform is busy.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  return t->req->Token.Done() ? 1 : 0;
}

// Runs for an address after name resolution and before connecting, so AllowIP judges the address
// itself and not the host name. CURL_SOCKET_BAD makes libcurl go on to the next resolved address.
curl_socket_t OnOpenSocket(void* p, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(p);
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr, buf, sizeof buf);
  } else if (addr->family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr, buf, sizeof buf);
  } else {
    ++t->refused;
    return CURL_SOCKET_BAD;
  }
  if (!t->opts->AllowIP(std::string(buf))) {
    ++t->refused;
    return CURL_SOCKET_BAD;
  }
  // Counted before socket() is tried, so running out of descriptors is not mistaken for a refused
  // address.
  ++t->allowed;
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// err with a detail after its own text, keeping its identity.
base::Error Tagged(const base::Error& err, std::string_view detail) {
  return base::Error::Wrapped(fmt::format("{}: {}", err.Message(), detail), err);
}

bool SchemeOK(std::string_view url) {
  auto colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme = base::utf8::ToLowerASCII(url.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

// Returns the first problem found, or an empty error when the request may be sent.
base::Error Check(const ClientRequest& req) {
  if (req.URL.empty()) return Tagged(ErrBadURL, "empty address");
  // The unsigned type matters: as a negative signed char, a UTF-8 byte such as 0xC3 would count as
  // below 0x20 and be refused. A NUL is caught too, which would otherwise cut the URL short at
  // c_str().
  for (unsigned char c : req.URL) {
    if (c <= 0x20 || c == 0x7f) return Tagged(ErrBadURL, "control character or blank in the address");
  }
  std::string shown = base::utf8::Ellipsize(base::utf8::Sanitize(req.URL), 80);
  if (!SchemeOK(req.URL)) return Tagged(ErrUnsupportedScheme, shown);
  // Methods and header names are both tokens in HTTP, so one check serves for both.
  if (!ValidHeaderName(req.Method)) return base::Errorf("invalid method {:?}", base::utf8::Sanitize(req.Method));
  for (const auto& [k, v] : req.Header) {
    if (!ValidHeaderName(k)) return Tagged(ErrBadHeader, fmt::format("name {:?}", base::utf8::Sanitize(k)));
    if (!ValidHeaderValue(v)) return Tagged(ErrBadHeader, fmt::format("control character in the value of {}", k));
  }
  return {};
}

}  // namespace

struct Client::Impl {
  // One easy handle with the multi handle it runs in; the multi keeps the connections.
  struct Pair {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // The null checks let Take drop a pair of which just one handle could be created.
    ~Pair() {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
  };

  ClientOptions opts;
  CURLSH* share = nullptr;
  // Indexed by curl_lock_data, so work on DNS answers does not wait for work on TLS sessions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex mu;
  std::vector<std::unique_ptr<Pair>> idle;

  static void Lock(CURL*, curl_lock_data d, curl_lock_access, void* p) {
    static_cast<Impl*>(p)->locks[d].lock();
  }
  static void Unlock(CURL*, curl_lock_data d, void* p) { static_cast<Impl*>(p)->locks[d].unlock(); }

  // Hands out the pair given back last, or creates one outside the lock when none is idle. Null
  // means libcurl could not create a handle. The caller owns the pair until Give.
  std::unique_ptr<Pair> Take() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        auto p = std::move(idle.back());
        idle.pop_back();
        return p;
      }
    }
    auto p = std::make_unique<Pair>();
    p->multi = curl_multi_init();
    p->easy = curl_easy_init();
    if (!p->multi || !p->easy) return nullptr;
    return p;
  }

  void Give(std::unique_ptr<Pair> p) {
    std::lock_guard lk(mu);
    // With 16 pairs already idle, a further one is destroyed instead, and its kept connections
    // close with it.
    if (idle.size() < kIdleHandles) idle.push_back(std::move(p));
  }
};

Client::Client(ClientOptions opts) : impl_(std::make_unique<Impl>()) {
  // Must come before the other libcurl calls, curl_share_init below included.
  GlobalInit();
  internal::IgnoreSigpipe();
  impl_->opts = std::move(opts);
  impl_->share = curl_share_init();
  // A client without a share still works: Do then leaves CURLOPT_SHARE unset.
  if (impl_->share) {
    // DNS answers and TLS sessions are safe to share across threads; connections are not.
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::Lock);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::Unlock);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

Client::~Client() {
  // Idle easy handles stay attached to the share, as curl_easy_reset does not detach them, and
  // libcurl will not free a share in use. The pairs therefore go first.
  impl_->idle.clear();
  if (impl_->share) curl_share_cleanup(impl_->share);
}

base::Result<ClientResponse> Client::Do(const ClientRequest& req) {
  TRY(Check(req));
  std::string what = fmt::format("{} {}", req.Method, base::utf8::Ellipsize(req.URL, 200));
  if (req.Token.Done()) return base::Fail(base::Wrap(req.Token.Err(), "{}: {}", what));

  const ClientOptions& o = impl_->opts;
  auto pair = impl_->Take();
  if (!pair) return base::Fail(base::Errorf("{}: cannot create a transfer", what));
  CURL* e = pair->easy;
  curl_easy_reset(e);

  Transfer t;
  t.easy = e;
  t.req = &req;
  t.opts = &o;
  // Zeroed so that an empty first byte later means libcurl wrote no message.
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  curl_easy_setopt(e, CURLOPT_URL, req.URL.c_str());
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Check saw only the first address; this holds redirects to the same schemes.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.FollowRedirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.MaxRedirects));
  // A request's 0 with a client default of 5000 ms gives 5000; 0 in both leaves the transfer
  // without a limit.
  auto timeout = req.Timeout.count() > 0 ? req.Timeout : o.Timeout;
  if (timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (o.ConnectTimeout.count() > 0) {
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.ConnectTimeout.count()));
  }
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  if (impl_->share) curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  // AllowIP turns proxies off because it would otherwise be offered the proxy's address instead of
  // the target's.
  if (!o.EnvProxy || o.AllowIP) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (o.AllowIP) {
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
  }

  const std::string& m = req.Method;
  // A POST, PUT or PATCH with an empty body still counts as sending one, of length 0.
  bool send_body = !req.Body.empty() || m == "POST" || m == "PUT" || m == "PATCH";
  if (m == "GET" && !send_body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    // This replaces just the method word. Setting POSTFIELDS already makes the request a POST, so
    // "POST" needs no override, while a GET with a body does.
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (send_body) {
      // The explicit size lets a body contain NUL bytes. libcurl does not copy the body, so
      // req.Body must stay unchanged until the transfer ends.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.Body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.Body.data());
    }
  }

  curl_slist* hdrs = nullptr;
  bool has_ua = false, has_type = false, has_expect = false;
  for (const auto& [k, v] : req.Header) {
    if (base::utf8::EqualFoldASCII(k, "User-Agent")) has_ua = true;
    if (base::utf8::EqualFoldASCII(k, "Content-Type")) has_type = true;
    if (base::utf8::EqualFoldASCII(k, "Expect")) has_expect = true;
    // libcurl reads "X-A:" as an order to leave the header out, and "X-A;" as a header with an
    // empty value, so an empty value needs the second form.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    hdrs = curl_slist_append(hdrs, line.c_str());
  }
  // libcurl would add a form content type to bodies and wait for "100 Continue" on large
  // ones; send only what the caller set.
  if (send_body && !has_type) hdrs = curl_slist_append(hdrs, "Content-Type:");
  if (!has_expect) hdrs = curl_slist_append(hdrs, "Expect:");
  if (hdrs) curl_easy_setopt(e, CURLOPT_HTTPHEADER, hdrs);
  if (!has_ua && !o.UserAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, o.UserAgent.c_str());

  CURLcode code = CURLE_OK;
  {
    curl_multi_add_handle(pair->multi, e);
    CURLM* multi = pair->multi;
    // curl_multi_wakeup may be called from another thread, and a wake-up that comes just before
    // the poll makes that poll return at once, so the cancellation is not slept through.
    auto wake = req.Token.OnCancel([multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        code = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      bool done = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          code = msg->data.result;
          done = true;
        }
      }
      // Tested before the token, so a transfer that has finished keeps its result even if the
      // cancellation arrives at the same moment.
      if (done) break;
      if (req.Token.Done()) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      // Waits for socket activity, a libcurl timer or a wake-up, and for a second at the longest.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Ends the registration before the pair goes back, so that a late cancellation does not reach
    // a multi handle another call is using.
    wake = {};
    curl_multi_remove_handle(multi, e);
  }
  // libcurl uses the list without copying it, so it can be freed only after the transfer.
  curl_slist_free_all(hdrs);

  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  char* final_url = nullptr;
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &final_url);
  t.resp.Status = static_cast<int>(status);
  // final_url points into memory of the easy handle, so it is copied before the reset below.
  t.resp.URL = final_url ? final_url : req.URL;
  // Drop the callbacks' pointers to this frame before the handles go back to the pool.
  curl_easy_reset(e);
  impl_->Give(std::move(pair));

  // OnBody's stop at the cap arrives as a write error, so this comes before the general error
  // handling.
  if (t.over_cap && (code == CURLE_WRITE_ERROR || code == CURLE_OK)) {
    if (req.Cap == BodyCap::Truncate) {
      t.resp.Truncated = true;
      return std::move(t.resp);
    }
    return base::Fail(base::Wrap(Tagged(ErrTooLarge, fmt::format("more than {} bytes", req.MaxBody)), "{}: {}", what));
  }
  if (code == CURLE_OK) return std::move(t.resp);
  // Comes before the code is examined, so an aborted transfer is reported as the token's own
  // error.
  if (req.Token.Done()) return base::Fail(base::Wrap(req.Token.Err(), "{}: {}", what));
  if (t.sink_err) return base::Fail(t.sink_err);
  std::string detail = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(code));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return base::Fail(base::Wrap(base::ErrDeadline, "{}: timeout ({}): {}", what, detail));
    case CURLE_TOO_MANY_REDIRECTS:
      return base::Fail(base::Wrap(ErrTooManyRedirects, "{}: {}", what));
    case CURLE_UNSUPPORTED_PROTOCOL:
      return base::Fail(base::Wrap(ErrUnsupportedScheme, "{}: {} ({})", what, detail));
    default:
      break;
  }
  // If one address was refused and another allowed but down, the counts are 1 and 1 and the
  // connect failure is reported instead.
  if (t.refused > 0 && t.allowed == 0) {
    base::Error refused = o.RefusedText.empty() ? ErrAddressRefused : base::Error::Wrapped(o.RefusedText, ErrAddressRefused);
    return base::Fail(base::Wrap(refused, "{}: {}", what));
  }
  // Follows the refusal test because a refused address also ends as a connect failure, and should
  // not start the descriptor probe.
  if (outOfResources(code)) return base::Fail(base::Error::Wrapped(fmt::format("{}: {}", what, detail), base::ErrNoResources));
  return base::Fail(base::Errorf("{}: {}", what, detail));
}

base::Result<ClientResponse> Client::Get(const base::Token& tok, std::string url, Headers h) {
  ClientRequest r;
  r.URL = std::move(url);
  r.Header = std::move(h);
  r.Token = tok;
  // Do returns only once the transfer is over, so the local request outlives the pointers libcurl
  // and the callbacks hold to it.
  return Do(r);
}

base::Result<ClientResponse> Client::Post(const base::Token& tok, std::string url, std::string body, Headers h) {
  ClientRequest r;
  r.Method = "POST";
  r.URL = std::move(url);
  r.Body = std::move(body);
  r.Header = std::move(h);
  r.Token = tok;
  return Do(r);
}

}  // namespace net
