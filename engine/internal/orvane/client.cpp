#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/json.h"
#include "base/utf8.h"
#include "net/client.h"
#include "orvane/internal.h"
#include "orvane/orvane.h"

namespace orvane {

namespace {

constexpr auto kAPITimeout = std::chrono::seconds(240);
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
constexpr uint64_t kMaxReply = 16u << 20;

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string trimKey(std::string_view s) { return std::string(base::utf8::TrimSpace(s)); }

// Whether a submission's transfer failed after it may have reached the gateway. Only the
// refusals made before anything is sent are known not to have; the HTTP client cannot
// tell a refused connection from one reset after the body went, so both count as sent.
bool leftUnanswered(const base::Error& err) {
  for (const base::ErrorId* before : {&net::ErrBadHeader, &net::ErrBadURL, &net::ErrUnsupportedScheme,
                                      &net::ErrAddressRefused, &base::ErrNoResources}) {
    if (base::Is(err, *before)) return false;
  }
  return true;
}

std::unique_ptr<net::Client> makeHTTP(std::chrono::milliseconds timeout) {
  net::ClientOptions o;
  o.Timeout = timeout;
  return std::make_unique<net::Client>(std::move(o));
}

}  // namespace

Client::Client(std::string_view baseURL, std::string_view apiKey)
    : baseURL_(trimSlashes(baseURL)),
      apiKey_(trimKey(apiKey)),
      http_(makeHTTP(kAPITimeout)),
      dl_(makeHTTP(kDownloadTimeout)) {
  timing_.Now = [] { return base::Clock::now(); };
  timing_.Sleep = [](const base::Token& tok, base::Clock::duration d) { return tok.Sleep(d); };
  SetRPM(50);
}

Client::~Client() = default;

std::shared_ptr<Client> New(std::string_view baseURL, std::string_view apiKey) {
  return std::make_shared<Client>(baseURL, apiKey);
}

void Client::SetRPM(int n) {
  std::lock_guard lk(pace_.mu);
  if (n <= 0) {
    pace_.gap = {};
  } else {
    pace_.gap = std::chrono::duration_cast<base::Clock::duration>(std::chrono::nanoseconds(60'000'000'000LL / n));
  }
}

void Client::SetCredentials(std::string_view baseURL, std::string_view apiKey) {
  std::unique_lock lk(mu_);
  std::string b = trimSlashes(baseURL);
  if (!b.empty()) baseURL_ = std::move(b);
  apiKey_ = trimKey(apiKey);
}

std::pair<std::string, std::string> Client::Credentials() const {
  std::shared_lock lk(mu_);
  return {baseURL_, apiKey_};
}

bool Client::Configured() const { return !Credentials().second.empty(); }

void Client::SetTimingForTesting(Timing t) {
  if (t.Now) timing_.Now = std::move(t.Now);
  if (t.Sleep) timing_.Sleep = std::move(t.Sleep);
}

void Client::SetPaidGate(PaidGate gate) { paidGate_ = std::move(gate); }

base::Error Client::sleep(const base::Token& tok, base::Clock::duration d) const {
  if (tok.Done()) return tok.Err();
  return timing_.Sleep(tok, d);
}

// Takes the next pacing slot and waits for it outside the lock, so a cancelled waiter
// never holds up the others; its slot stays used.
base::Error Client::wait(const base::Token& tok) {
  base::Clock::time_point now;
  base::Clock::time_point slot;
  {
    std::lock_guard lk(pace_.mu);
    if (pace_.gap == base::Clock::duration::zero()) return {};
    now = timing_.Now();
    slot = std::max(pace_.next, now);
    pace_.next = slot + pace_.gap;
  }
  if (slot > now) return sleep(tok, slot - now);
  return tok.Err();
}

base::Result<std::string> Client::Do(const base::Token& tok, std::string_view method, std::string_view path,
                                     const std::string* body) {
  return doRequest(tok, tok, method, path, body);
}

base::Result<std::string> Client::doRequest(const base::Token& tok, const base::Token& sendTok,
                                            std::string_view method, std::string_view path, const std::string* body,
                                            bool paid, const OnSend* onSend) {
  auto [baseURL, key] = Credentials();
  if (key.empty()) return base::Fail(ErrNoKey);
  std::string auth = "Bearer " + key;
  // A key with a line break would let it add headers of its own; refuse before any slot.
  if (!net::ValidHeaderValue(auth)) return base::Fail(ErrBadKey);

  TRY(wait(tok));
  // A request sent under a token of its own (a submission, a run's chat) whose token fired
  // while it waited is refused unsent (a plain call would end at once in the transfer).
  if (tok.Done() && !sendTok.Done()) return base::Fail(tok.Err());

  net::ClientRequest req;
  req.Method = std::string(method);
  req.URL = baseURL + std::string(path);
  req.Header.Set("Authorization", auth);
  if (body) {
    req.Header.Set("Content-Type", "application/json");
    req.Body = *body;
  }
  req.MaxBody = kMaxReply;
  req.Cap = net::BodyCap::Truncate;
  req.Token = sendTok;
  std::optional<base::Result<net::ClientResponse>> sent;
  base::Error refused;
  auto send = [&] {
    if (onSend && *onSend) refused = (*onSend)();
    if (!refused) sent = http_->Do(req);
  };
  if (paid && paidGate_) {
    TRY(paidGate_(send));
  } else {
    send();
  }
  if (refused) return base::Fail(refused);
  if (!sent) return base::Fail(base::New("orvane: request not sent"));
  if (!*sent && onSend && leftUnanswered(sent->error())) {
    return base::Fail(base::Error::WithPayload(sent->error().Message(), NoReply{}, sent->error()));
  }
  auto resp = TRY(std::move(*sent));
  if (resp.Status >= 400) {
    return base::Fail(APIError{fmt::format("{} {}", method, path), resp.Status, std::move(resp.Body)}.ToError());
  }
  return std::move(resp.Body);
}

namespace detail {

base::Error decodeError(std::string_view path, const base::Error& cause, std::string_view body) {
  return base::Error::Wrapped(fmt::format("decode {}: {} (body: {})", path, cause.Message(), Truncate(body, 240)),
                              cause);
}

base::Result<nlohmann::json> decodeAny(std::string_view path, const std::string& body) {
  auto doc = base::json::Parse(body);
  if (!doc) return base::Fail(decodeError(path, doc.error(), body));
  return std::move(*doc);
}

base::Result<nlohmann::json> decodeObject(std::string_view path, const std::string& body) {
  auto doc = TRY(decodeAny(path, body));
  if (doc.is_null()) return nlohmann::json::object();
  if (!doc.is_object()) return base::Fail(decodeError(path, base::json::TypeError("object", doc), body));
  return doc;
}

std::string dumpJSON(const nlohmann::json& doc) {
  base::json::Writer w;
  w.Any(doc);
  return w.Take();
}

}  // namespace detail

using detail::decodeAny;
using detail::decodeObject;

base::Result<nlohmann::json> Client::getObject(const base::Token& tok, const std::string& path) {
  std::string body = TRY(Do(tok, "GET", path, nullptr));
  return decodeObject(path, body);
}

base::Result<nlohmann::json> Client::GetJSON(const base::Token& tok, std::string_view path) {
  std::string body = TRY(Do(tok, "GET", path, nullptr));
  return decodeAny(path, body);
}

base::Result<nlohmann::json> Client::PostJSON(const base::Token& tok, std::string_view path,
                                              const nlohmann::json& body) {
  auto enc = base::json::Encode(body);
  if (!enc) {
    // The missing key still comes first, as for every authenticated call.
    if (!Configured()) return base::Fail(ErrNoKey);
    return base::Fail(enc.error());
  }
  std::string reply = TRY(Do(tok, "POST", path, &*enc));
  return decodeAny(path, reply);
}

}  // namespace orvane
