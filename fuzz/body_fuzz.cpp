// Holds the request-body decoder to nlohmann's document of the body's first value: for a
// body with no key given twice in one object it accepts exactly what the document reader
// accepts and gives the same value; a fault of a value has the document reader's text, and
// every fault carries the decoding error's text within its cap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "api/reply.h"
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

// The body's first value as a document: the stream form of nlohmann's parser reads one
// value and leaves the rest unread.
std::optional<nlohmann::json> firstValue(std::string_view body) {
  std::istringstream in{std::string(body)};
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  return doc;
}

template <class T>
void check(std::string_view body) {
  T got{};
  base::Error err = api::decode(body, got);
  if (err) {
    if (!err.Message().starts_with("请求体格式错误: ")) fail("fault without the decoding text", err.Message(), "");
    if (err.Message().size() > 600) fail("fault text past its cap", err.Message(), "");
  }
  if (api::blankBody(body)) {
    if (err) fail("a blank body refused", err.Message(), "");
    return;
  }

  T want{};
  auto doc = firstValue(body);
  if (!doc) {
    if (!err) fail("decoder accepts what the parser refuses", encoded(got), "");
    return;
  }
  if (base::Error readErr = base::json::Read(*doc, want)) {
    if (!err) fail("decoder accepts what the reference refuses", encoded(got), readErr.Message());
    if (err.Message() != api::decodeError(readErr.Message()).Message()) {
      fail("decoder and reference name different faults", err.Message(), readErr.Message());
    }
    return;
  }
  if (!fuzzing::RepeatsAKey(body)) {
    if (err) fail("decoder refuses what the reference accepts", err.Message(), encoded(want));
    if (encoded(got) != encoded(want)) fail("decoder and reference differ", encoded(got), encoded(want));
  } else if (err && !err.Message().starts_with("请求体格式错误: json: key \"")) {
    fail("a repeated key refused with another fault", err.Message(), encoded(want));
  }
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
