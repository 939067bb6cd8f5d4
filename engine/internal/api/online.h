#pragma once
// What the online edition's handlers share beyond the Server: the request tests of the
// gate and the limiter, the key resolver the engine is given, and the payment helpers.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/seal.h"
#include "net/server.h"
#include "pipeline/engine.h"

namespace store {
class Store;
}

namespace api {

// The key resolver's refusal ("账号尚未开通 Orvane Key，请退出后重新登录").
extern const base::ErrorId ErrNoUserKey;

// Over TLS, as a local proxy says with "X-Forwarded-Proto: https" (letter case aside).
bool secureReq(const net::Request& req);
// The limiter's key: the client as the server counts it (net::Request::Client), so the
// limiter and the request budget never disagree about who a request is from. An
// IPv4-mapped address is its IPv4 address, an IPv6 one in its canonical form: one key.
std::string clientIP(const net::Request& req);
// More than 6 characters: the first 3, "****" and the last 4; shorter texts whole.
std::string maskPhone(std::string_view phone);
// The expiry of a gateway web token in Unix milliseconds; an hour from now when unreadable.
int64_t webExpiry(std::string_view webToken);
// Opens each owner's sealed gateway key from the stored user; ErrNoUserKey otherwise.
pipeline::KeyResolver keyResolver(std::shared_ptr<store::Store> st, base::Sealer sealer);
// The QR code of text as a PNG data URI; "" when it cannot be made.
std::string qrDataURI(std::string_view text);
// The reply past a bound on calls of the gateway or its account service (429).
net::Response callsBusy();

}  // namespace api
