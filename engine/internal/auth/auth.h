#pragma once
// The online edition's accounts: sealing of users' secrets, session tokens and their
// hashes, the login rate limiter, and the client of the gateway's account service.
// Knows nothing of the store, the engine or the API; the desktop edition uses none of it.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/seal.h"

namespace net {
class Client;
}

namespace auth {

// Login outcomes of the account service, compared by identity.
extern const base::ErrorId ErrNoAccount;        // "该手机号或邮箱尚未注册 Orvane"
extern const base::ErrorId ErrBadPassword;      // "密码错误"
extern const base::ErrorId ErrAccountDisabled;  // "该 Orvane 账号已停用"
// The server secret is shorter than 16 bytes.
extern const base::ErrorId ErrShortSecret;

// ----- sealing -----
// The sealer of users' gateway keys and web tokens under the server secret (at least 16
// bytes, counted in bytes).
base::Result<base::Sealer> NewSealer(std::string_view secret);

// ----- session tokens -----
struct SessionToken {
  std::string Token;  // 32 random bytes, unpadded URL-safe base64 (43 characters): the cookie
  std::string Hash;   // HashToken(Token): the only form that is ever stored
};
base::Result<SessionToken> NewToken();
// SHA-256 of the token's characters as 64 lower-case hexadecimal digits.
std::string HashToken(std::string_view token);
// Equality whose time depends only on the lengths, never on where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// ----- login rate limit -----
// A sliding window of at most n hits per key; every allowed attempt counts. Map work only
// under its own mutex; safe from any thread. Past 4096 keys the stale ones are swept out,
// but only once the map has grown by half since the last sweep or a second has passed, so
// an attempt touches one list and the sweeps cost a few steps per attempt at any size.
class Limiter {
 public:
  Limiter(size_t n, base::Clock::duration win);
  // Whether this attempt may proceed; an allowed attempt is recorded (at the time put in
  // *at), a refused one not.
  bool Allow(std::string_view key, base::Clock::time_point* at = nullptr);
  // Takes back the hit an allowed attempt recorded at at: the attempt ended before it tried
  // anything (refused as busy), so it guessed nothing.
  void Forget(std::string_view key, base::Clock::time_point at);

  // Test seams.
  void SetClockForTesting(std::function<base::Clock::time_point()> now) { now_ = std::move(now); }
  std::vector<std::string> KeysForTesting() const;  // sorted
  size_t SweptForTesting() const;                   // keys looked at by every sweep so far

 private:
  mutable std::mutex mu_;
  size_t n_;
  base::Clock::duration win_;
  struct keyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, std::vector<base::Clock::time_point>, keyHash, std::equal_to<>> hits_;
  size_t sweptSize_ = 0;  // keys left by the last sweep
  base::Clock::time_point sweptAt_{};
  size_t swept_ = 0;
  std::function<base::Clock::time_point()> now_;
};

// ----- the gateway's account service -----
struct Identity {
  std::string ID;  // the gateway's user identifier as text
  std::string Name;
  std::string Email;
  std::string Phone;
};

struct LoginReply {
  Identity User;
  std::string WebToken;  // the gateway web token (three dot-separated parts)
};

struct NewKey {
  std::string Key;
  std::string Prefix;
};

// An error answer of the account service rides on its error as this payload.
struct HTTPStatus {
  int Status = 0;
  std::string Message;
};

// One shared HTTP client (20 s per request, answers read up to 1 MiB). Blocking calls.
class Accounts {
 public:
  // Bases without trailing "/": the account service and the model API.
  Accounts(std::string root, std::string api);
  ~Accounts();

  // Password login with a phone number or an e-mail address (normalised here).
  base::Result<LoginReply> Login(const base::Token& tok, std::string_view account, std::string_view password);
  // A new API key of the user behind the web token.
  base::Result<NewKey> CreateKey(const base::Token& tok, std::string_view webToken, std::string_view name);
  // Whether the gateway accepts the key: false without error for 401 and 403.
  base::Result<bool> KeyValid(const base::Token& tok, std::string_view key);

 private:
  base::Result<std::string> call(const base::Token& tok, std::string_view method, const std::string& url,
                                 std::string_view bearer, const std::string* body);
  std::string root_;
  std::string api_;
  std::unique_ptr<net::Client> http_;
};

// ----- account texts -----
// The canonical phone number or e-mail address: a mainland number with its country code,
// spaces, hyphens or brackets becomes its 11 digits; an address with "@" is only trimmed.
std::string NormalizeAccount(std::string_view account);
// The "exp" claim of a web token's middle part; the zero time when it cannot be read.
std::chrono::system_clock::time_point TokenExpiry(std::string_view token);
// More than 6 characters: the first 3, "****" and the last 4; shorter texts whole.
std::string MaskPhone(std::string_view phone);
// The account for a fresh gateway login of a user: the normalised phone when it is a
// mainland mobile number, else the e-mail address, else the phone as stored.
std::string LoginAccount(std::string_view phone, std::string_view email);
// The one-click link into the gateway web site's billing page.
std::string TopupURL(std::string_view site, std::string_view webToken);
// A query value escaped as URL forms do (space as "+", unreserved bytes kept).
std::string QueryEscape(std::string_view s);

}  // namespace auth
