// Differential target for the record decoders: the decoder accepts exactly what the
// document reader accepts and gives the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/json.h"
#include "store/records.h"

namespace {

std::string encoded(const auto& v) {
  auto e = base::json::Encode(v);
  return e ? *e : "(error: " + e.error().Message() + ")";
}

[[noreturn]] void fail(const char* what, const std::string& a, const std::string& b) {
  std::fprintf(stderr, "%s:\n%s\n%s\n", what, a.c_str(), b.c_str());
  std::abort();
}

// The document reader is the reference. The one-pass reader may give up where the
// reference does not (a key given twice, the first time with the wrong type), since the
// decoder then falls back to the reference; where it succeeds, it must agree with it.
template <class T>
void check(std::string_view text) {
  T slow{};
  bool slowOK = false;
  if (auto j = base::json::Parse(text)) slowOK = !base::json::Read(*j, slow);

  T fast{};
  base::json::Reader r(text);
  if (base::json::Pull(r, fast) && r.Finish()) {
    if (!slowOK) fail("one-pass reader accepts what the reference refuses", encoded(fast), "");
    if (encoded(fast) != encoded(slow)) fail("one-pass reader and reference differ", encoded(fast), encoded(slow));
  }

  T dec{};
  bool decOK = !base::json::DecodeInto(text, dec);
  if (decOK != slowOK) fail("decoder and reference disagree", decOK ? encoded(dec) : "refused", slowOK ? encoded(slow) : "refused");
  if (decOK && encoded(dec) != encoded(slow)) fail("decoder and reference differ", encoded(dec), encoded(slow));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the record type, so one corpus covers them all.
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: check<store::Project>(text); break;
    case 1: check<store::Episode>(text); break;
    case 2: check<store::Shot>(text); break;
    case 3: check<store::Character>(text); break;
    case 4: check<store::Scene>(text); break;
    case 5: check<store::Hit>(text); break;
    case 6: check<store::Charge>(text); break;
    default: check<store::LogEvent>(text); break;
  }
  return 0;
}
