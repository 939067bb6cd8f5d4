#pragma once
// Sealing of short secrets (gateway keys, web tokens) so that no database holds them in
// the clear: AES-256-GCM under the SHA-256 digest of a secret, a fresh random 12-byte nonce
// per seal, no additional data. A sealed text is the unpadded standard base64 of the nonce,
// the ciphertext and the 16-byte tag. Stateless between calls: one Sealer serves every task.

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Decoded bytes shorter than the nonce ("密文格式错误").
extern const ErrorId ErrSealedFormat;
// The tag did not verify: the text was changed, sealed under another secret, or too short.
extern const ErrorId ErrSealedAuth;

class Sealer {
 public:
  // The key is SHA-256 of the secret's bytes; any secret is accepted here (callers that
  // need a minimum length check it themselves).
  explicit Sealer(std::string_view secret);

  Result<std::string> Seal(std::string_view plain) const;
  // The plain text, or the base64 error, ErrSealedFormat or ErrSealedAuth; never a part.
  Result<std::string> Open(std::string_view sealed) const;

 private:
  std::array<unsigned char, 32> key_{};
};

// Bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);

// Base64 in the standard ("+/") or URL-safe ("-_") alphabet, with or without "=" padding.
struct Base64Opts {
  bool url = false;
  bool pad = true;
};
std::string Base64Encode(std::string_view bytes, Base64Opts opts = {});
// Strict: only the chosen alphabet; padding must be right when pad is set and absent
// otherwise. Errors name the first bad input byte.
Result<std::string> Base64Decode(std::string_view text, Base64Opts opts = {});

}  // namespace base
