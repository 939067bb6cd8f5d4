/*
 * Encrypts short texts into self-contained base64 strings and opens them again, on top of
 * OpenSSL's EVP interface. Sealing draws a nonce, encrypts behind it, appends the tag and encodes
 * the whole; opening decodes, splits by fixed sizes and hands the text back once the tag has
 * verified. Both directions share the byte layout and the unpadded standard alphabet, so a change
 * to either must be made in both. Failures travel as error results, and each call has its own
 * cipher context.
 */
#include "base/seal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace base {

// The extern declarations in the header give these constants external linkage; constexpr alone
// would keep them local to this file.
constexpr ErrorId ErrSealedFormat{"密文格式错误"};
constexpr ErrorId ErrSealedAuth{"cipher: message authentication failed"};

namespace {

// 12 bytes is OpenSSL's default IV length for GCM, so neither direction sets a length before
// passing the nonce.
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;

// Lets the unique_ptr release the context on each early return below.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

Error cipherErr(std::string_view step) { return Errorf("cipher: {} failed", step); }

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

}  // namespace

// The digest is 32 bytes whatever the secret's length, which exactly fills key_ and is the key
// size AES-256 needs.
Sealer::Sealer(std::string_view secret) { SHA256(bytes(secret), secret.size(), key_.data()); }

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(bytes(out), static_cast<int>(n)) != 1) return Fail(New("crypto/rand: random source failed"));
  return out;
}

Result<std::string> Sealer::Seal(std::string_view plain) const {
  std::string nonce = TRY(RandomBytes(kNonce));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(cipherErr("new"));
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes(nonce)) != 1) {
    return Fail(cipherErr("init"));
  }
  // Layout: nonce at 0, ciphertext at 12, tag at 12 + plain.size(). GCM ciphertext is as long as
  // its plain text, so the size is known beforehand.
  std::string out = nonce;
  out.resize(kNonce + plain.size() + kTag);
  int n = 0;
  // An empty text skips the update and leaves n at 0; the result is then nonce and tag alone, 28
  // bytes or 38 characters.
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), bytes(out) + kNonce, &n, bytes(plain), static_cast<int>(plain.size())) != 1) {
    return Fail(cipherErr("encrypt"));
  }
  int fin = 0;
  // GCM writes no further bytes here, but the tag can be read only after this call.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + kNonce + n, &fin) != 1) return Fail(cipherErr("encrypt"));
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, bytes(out) + kNonce + plain.size()) != 1) {
    return Fail(cipherErr("tag"));
  }
  return Base64Encode(out, {.url = false, .pad = false});
}

Result<std::string> Sealer::Open(std::string_view sealed) const {
  std::string raw = TRY(Base64Decode(sealed, {.url = false, .pad = false}));
  // Under 12 bytes is a format error, 12 to 27 an authentication error. Past both checks the
  // subtraction below cannot wrap.
  if (raw.size() < kNonce) return Fail(ErrSealedFormat);
  if (raw.size() < kNonce + kTag) return Fail(ErrSealedAuth);
  size_t ctLen = raw.size() - kNonce - kTag;
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(cipherErr("new"));
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), bytes(raw)) != 1) {
    return Fail(cipherErr("init"));
  }
  std::string plain(ctLen, '\0');
  int n = 0;
  if (ctLen > 0 && EVP_DecryptUpdate(ctx.get(), bytes(plain), &n, bytes(raw) + kNonce, static_cast<int>(ctLen)) != 1) {
    return Fail(ErrSealedAuth);
  }
  // The expected tag must be in place before the final call, which compares it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, bytes(raw) + kNonce + ctLen) != 1) {
    return Fail(cipherErr("tag"));
  }
  int fin = 0;
  // Until this succeeds, plain holds unverified bytes, so a mismatch returns the error alone.
  if (EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + n, &fin) != 1) return Fail(ErrSealedAuth);
  return plain;
}

std::string Base64Encode(std::string_view in, Base64Opts opts) {
  std::string_view abc = opts.url ? kURL : kStd;
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes become 24 bits, read as four 6-bit indexes from the top: "foo" gives 25, 38, 61,
    // 47, hence "Zm9v".
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // One left-over byte gives two characters, two give three; missing low bits are zero. With
    // padding, "f" becomes "Zg==" and "fo" becomes "Zm8=".
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    if (rest == 2) out += abc[(v >> 6) & 63];
    if (opts.pad) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Opts opts) {
  std::string_view abc = opts.url ? kURL : kStd;
  auto bad = [](size_t at) { return Fail(Errorf("illegal base64 data at input byte {}", at)); };
  size_t body = text.size();
  if (opts.pad) {
    if (text.size() % 4 != 0) return bad(text.size() - text.size() % 4);
    while (body > 0 && text.size() - body < 2 && text[body - 1] == '=') --body;
  }
  // A single character in the last group carries 6 bits, too few for a byte.
  if (body % 4 == 1) return bad(body);
  std::string out;
  out.reserve(body * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body; ++i) {
    size_t v = abc.find(text[i]);
    if (v == std::string_view::npos) return bad(i);
    // Old bits fall off the top of acc harmlessly, since at most 12 pending bits matter. For
    // "Zm8", bits goes 6, 12 (a byte out, 4 left), 10 (a byte out, 2 left).
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits of the last group must be zero, as every encoder writes them.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad(body - 1);
  if (opts.pad && (body + (text.size() - body)) % 4 != 0) return bad(body);
  return out;
}

}  // namespace base
