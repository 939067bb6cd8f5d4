#pragma once
// The one outgoing HTTP client of the program (libcurl underneath): http and https only,
// redirects with a limit, whole-request time-outs, body caps, streamed downloads and
// cancellation by base::Token. Knows nothing of the gateway or of what callers fetch.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"
#include "net/headers.h"

namespace net {

// A header name or value (or the URL) with control characters; nothing was sent.
extern const base::ErrorId ErrBadHeader;
// The URL does not parse or its scheme is not http or https.
extern const base::ErrorId ErrBadURL;
// The body passed the request's MaxBody (with BodyCap::Fail).
extern const base::ErrorId ErrTooLarge;
// More redirects than the client allows.
extern const base::ErrorId ErrTooManyRedirects;
// A redirect (or the first address) to a scheme other than http or https.
extern const base::ErrorId ErrUnsupportedScheme;
// Every resolved address was refused by ClientOptions::AllowIP.
extern const base::ErrorId ErrAddressRefused;
// A whole-request time-out is reported as base::ErrDeadline (wrapped), a cancelled token
// as the token's own error (wrapped), so base::IsCancellation holds for both.

enum class BodyCap {
  Fail,      // more than MaxBody bytes: ErrTooLarge
  Truncate,  // keep the first MaxBody bytes, stop reading, no error (Truncated set)
};

struct ClientRequest {
  std::string Method = "GET";
  std::string URL;
  Headers Header;
  std::string Body;  // sent when non-empty (or when Method is POST, PUT or PATCH)
  // Whole request, redirects included; 0 uses the client's default (0 there: none).
  std::chrono::milliseconds Timeout{0};
  // At most this many body bytes are read; 0 means no cap.
  uint64_t MaxBody = 0;
  BodyCap Cap = BodyCap::Fail;
  bool FollowRedirects = true;
  // When set, body bytes of a reply with a status below 400 go here as they arrive instead
  // of into the response Body (an error reply's body stays in Body, for its message); an
  // error from the sink aborts the transfer and is returned. MaxBody still applies.
  std::function<base::Error(std::string_view)> BodySink;
  base::Token Token;
};

struct ClientResponse {
  int Status = 0;
  Headers Header;  // of the final response
  std::string Body;
  std::string URL;  // the final address after redirects
  bool Truncated = false;
};

struct ClientOptions {
  // Default whole-request time-out; 0: none.
  std::chrono::milliseconds Timeout{0};
  // Connecting, TLS handshake included.
  std::chrono::milliseconds ConnectTimeout = std::chrono::seconds(30);
  int MaxRedirects = 10;
  // Sent when the request has no "User-Agent" of its own; empty: none.
  std::string UserAgent;
  // Honour the http_proxy/https_proxy/no_proxy environment variables.
  bool EnvProxy = true;
  // When set, every address about to be connected (after resolution, redirects
  // included) is offered as text ("93.184.216.34", "2001:db8::1"); false refuses it and
  // the next resolved address is tried. When all are refused the call fails with
  // ErrAddressRefused, wrapped in RefusedText when that is set. Turns proxies off.
  std::function<bool(const std::string& ip)> AllowIP;
  std::string RefusedText;
};

// Safe for concurrent calls from any number of threads; connections are kept and reused
// across calls to the same host.
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request and reads the reply. Any HTTP status is a response, not an error;
  // errors are transport failures, time-outs, cancellation, caps and refused input.
  base::Result<ClientResponse> Do(const ClientRequest& req);

  // Shorthands.
  base::Result<ClientResponse> Get(const base::Token& tok, std::string url, Headers h = {});
  base::Result<ClientResponse> Post(const base::Token& tok, std::string url, std::string body,
                                    Headers h = {});

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
