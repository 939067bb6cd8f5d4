/*
 * Gives the online edition its login building blocks: a checked sealer, random session tokens and
 * their hashes, a per-key attempt limiter, and helpers that clean, mask and escape account texts.
 * The pieces meet at a few points: a new token is hashed by the same function that can later hash
 * a presented one, and the login account is picked through phone normalisation. Only the limiter
 * keeps state, and its lists of hit times stay under one mutex. A caller that wants to take an
 * attempt back must keep the time Allow handed out.
 */
#include "auth/auth.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace auth {

// The header declares these extern, which gives the constexpr definitions external linkage, so
// every user compares against the same object.
constexpr base::ErrorId ErrNoAccount{"该手机号或邮箱尚未注册 Orvane"};
constexpr base::ErrorId ErrBadPassword{"密码错误"};
constexpr base::ErrorId ErrAccountDisabled{"该 Orvane 账号已停用"};
constexpr base::ErrorId ErrShortSecret{"KR_SECRET 至少需要 16 个字符（在线版用它加密用户的 Orvane Key）"};

namespace {

constexpr size_t kMinSecret = 16;
constexpr size_t kTokenBytes = 32;
// Past this many keys the stale ones are swept out, when the map has grown by half since
// the last sweep or this long has passed.
constexpr size_t kPruneAbove = 4096;
constexpr auto kPruneEvery = std::chrono::seconds(1);

}  // namespace

base::Result<base::Sealer> NewSealer(std::string_view secret) {
  // size() counts bytes: six 3-byte Chinese characters make 18 and pass.
  if (secret.size() < kMinSecret) return base::Fail(ErrShortSecret);
  return base::Sealer(secret);
}

base::Result<SessionToken> NewToken() {
  std::string raw = TRY(base::RandomBytes(kTokenBytes));
  SessionToken t;
  t.Token = base::Base64Encode(raw, {.url = true, .pad = false});
  // The hash covers the encoded text, not the raw bytes, so a presented cookie is hashed as it
  // arrives, without decoding.
  t.Hash = HashToken(t.Token);
  return t;
}

std::string HashToken(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(2 * sizeof d, '\0');
  for (size_t i = 0; i < sizeof d; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty views are equal without a call, as their data() may be null.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---------------------------------------------------------------------------------------
// Limiter

Limiter::Limiter(size_t n, base::Clock::duration win) : n_(n), win_(win), now_([] { return base::Clock::now(); }) {}

bool Limiter::Allow(std::string_view key, base::Clock::time_point* at) {
  base::Clock::time_point now = now_();
  if (at) *at = now;
  std::lock_guard lk(mu_);
  // The first sweep comes as soon as the map passes the cap, since sweptSize_ starts at 0. After a
  // sweep that leaves 6000 keys the next waits for 9000, or for the second to pass, which covers a
  // map that stops growing.
  if (hits_.size() > kPruneAbove && (hits_.size() >= sweptSize_ + sweptSize_ / 2 || now - sweptAt_ >= kPruneEvery)) {
    swept_ += hits_.size();
    // The newest hit is last, so it alone decides. empty() must be tested first: Forget can leave
    // a list with no back().
    std::erase_if(hits_, [&](const auto& kv) { return kv.second.empty() || now - kv.second.back() >= win_; });
    sweptSize_ = hits_.size();
    sweptAt_ = now;
  }
  auto it = hits_.find(key);
  if (it == hits_.end()) it = hits_.emplace(std::string(key), std::vector<base::Clock::time_point>{}).first;
  std::vector<base::Clock::time_point>& list = it->second;
  // Oldest first: the fresh hits are a suffix.
  auto fresh = std::find_if(list.begin(), list.end(), [&](base::Clock::time_point t) { return now - t < win_; });
  list.erase(list.begin(), fresh);
  if (list.size() < n_) {
    list.push_back(now);
    return true;
  }
  return false;
}

void Limiter::Forget(std::string_view key, base::Clock::time_point at) {
  std::lock_guard lk(mu_);
  auto it = hits_.find(key);
  if (it == hits_.end()) return;
  std::vector<base::Clock::time_point>& list = it->second;
  // Matches by exact time. Two hits with the same time are interchangeable, so removing the first
  // one found is enough.
  auto hit = std::find(list.begin(), list.end(), at);
  if (hit != list.end()) list.erase(hit);
}

std::vector<std::string> Limiter::KeysForTesting() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& kv : hits_) out.push_back(kv.first);
  std::sort(out.begin(), out.end());
  return out;
}

size_t Limiter::SweptForTesting() const {
  std::lock_guard lk(mu_);
  return swept_;
}

// ---------------------------------------------------------------------------------------
// Account texts

std::string NormalizeAccount(std::string_view account) {
  std::string_view s = base::utf8::TrimSpace(account);
  if (s.find('@') != std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ' || c == '-' || c == '(' || c == ')') continue;
    if (c == '\xC2' && i + 1 < s.size() && s[i + 1] == '\xA0') {  // U+00A0
      ++i;
      continue;
    }
    out += c;
  }
  // The order matters: "+8613800138000" is done after this step, while "+868613800138000" still
  // has 13 characters and loses its second 86 below.
  if (out.starts_with("+86")) out.erase(0, 3);
  if (base::utf8::Count(out) == 13 && out.starts_with("86")) out.erase(0, 2);
  return out;
}

std::chrono::system_clock::time_point TokenExpiry(std::string_view token) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = token.find('.', start);
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return {};
  auto raw = base::Base64Decode(parts[1], {.url = true, .pad = false});
  if (!raw) return {};
  // With exceptions off, bad JSON yields a discarded value, which the object test turns into the
  // zero time.
  nlohmann::json claims = nlohmann::json::parse(*raw, nullptr, false);
  if (!claims.is_object()) return {};
  auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number_integer()) return {};
  int64_t secs = exp->get<int64_t>();
  if (secs <= 0) return {};
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

std::string MaskPhone(std::string_view phone) {
  // Cuts by code points, so a multi-byte character is never split.
  std::u32string r = base::utf8::Decode(phone);
  if (r.size() <= 6) return std::string(phone);
  return base::utf8::Encode(std::u32string_view(r).substr(0, 3)) + "****" +
         base::utf8::Encode(std::u32string_view(r).substr(r.size() - 4));
}

std::string LoginAccount(std::string_view phone, std::string_view email) {
  std::string n = NormalizeAccount(phone);
  if (base::utf8::Count(n) == 11 && n.starts_with('1')) return n;
  if (!email.empty()) return std::string(email);
  return std::string(phone);
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes must be unsigned: é is C3 A9, and a negative char would index outside kHex.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string TopupURL(std::string_view site, std::string_view webToken) {
  // The token is escaped because a raw "+" would be read back as a space.
  return std::string(site) + "/login?token=" + QueryEscape(webToken) + "&redirect=" + QueryEscape("/billing");
}

}  // namespace auth
