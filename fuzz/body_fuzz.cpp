// Differential target for the request-body decoder: it accepts exactly what the document
// reader makes of the body's first value, gives the same value, and names every fault
// with the decoding error's text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "api/reply.h"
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

template <class T>
void check(std::string_view body) {
  T got{};
  base::Error err = api::decode(body, got);

  T want{};
  bool wantOK = true;
  if (!api::blankBody(body)) {
    auto doc = api::decodeDocument(body);
    wantOK = doc && !base::json::Read(*doc, want);
  }
  // The reference models no repeated key: the decoder reads every value in order, so a wrong
  // earlier value is refused and a later null keeps the earlier value, while the document keeps
  // only the last. Such bodies are held to the decoding text alone.
  bool compare = !api::repeatedKey(body);
  if (compare && static_cast<bool>(err) == wantOK) {
    fail("decoder and reference disagree", err ? err.Message() : encoded(got), wantOK ? encoded(want) : "refused");
  }
  if (err) {
    if (!err.Message().starts_with("请求体格式错误: ")) fail("fault without the decoding text", err.Message(), "");
    return;
  }
  if (compare && encoded(got) != encoded(want)) fail("decoder and reference differ", encoded(got), encoded(want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check<store::Project>(body); break;
    case 1: check<store::Shot>(body); break;
    case 2: check<store::Episode>(body); break;
    default: check<store::Hit>(body); break;
  }
  return 0;
}
