// Holds the record decoder to nlohmann's document: for a text with no key given twice in one
// object, the decoder accepts exactly what parsing the text and reading the document accepts,
// gives the same record and names a fault with the same text. With a repeated key the
// document keeps only the last value while the decoder reads each in turn: it may refuse a
// wrong earlier value, and otherwise still agrees on what is refused and why.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "repeated_key.h"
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

template <class T>
void check(std::string_view text) {
  T want{};
  base::Error wantErr;
  if (auto j = base::json::Parse(text)) {
    wantErr = base::json::Read(*j, want);
  } else {
    wantErr = j.error();
  }

  T got{};
  base::Error err = base::json::DecodeInto(text, got);
  if (wantErr) {
    if (!err) fail("decoder accepts what the reference refuses", encoded(got), wantErr.Message());
    if (err.Message() != wantErr.Message()) fail("decoder and reference name different faults", err.Message(), wantErr.Message());
    return;
  }
  if (!fuzzing::RepeatsAKey(text)) {
    if (err) fail("decoder refuses what the reference accepts", err.Message(), encoded(want));
    if (encoded(got) != encoded(want)) fail("decoder and reference differ", encoded(got), encoded(want));
  } else if (err && !err.Message().starts_with("json: key \"")) {
    fail("a repeated key refused with another fault", err.Message(), encoded(want));
  }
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
