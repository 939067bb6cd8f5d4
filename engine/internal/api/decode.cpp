// Strict request-body decoding: the parts of decode that need no template. They depend on
// nothing but the JSON reader, so the body fuzz target builds them alone.

#include "api/reply.h"
#include "base/utf8.h"

namespace api {

base::Error decodeError(std::string_view detail) {
  // Every quote of the body is cut where it is made; this bounds whatever text remains.
  constexpr size_t kDetailBytes = 400;
  if (detail.size() <= kDetailBytes) return base::Errorf("请求体格式错误: {}", detail);
  return base::Errorf("请求体格式错误: {}…", base::utf8::Sanitize(base::utf8::CutBytes(detail, kDetailBytes)));
}

bool blankBody(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace api
