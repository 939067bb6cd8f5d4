// Strict request-body decoding: the parts of decode that need no template. They depend on
// nothing but the JSON readers, so the body fuzz target builds them alone.

#include <set>
#include <sstream>
#include <vector>

#include "api/reply.h"
#include "base/utf8.h"

namespace api {

std::string excerpt(std::string_view input) {
  constexpr size_t kRunes = 40;
  std::string_view head = base::utf8::CutBytes(input, 4 * kRunes);
  std::string out = base::utf8::Head(head, kRunes);
  if (head.size() < input.size() || base::utf8::Count(head) > kRunes) out += "…";
  return out;
}

base::Error decodeError(std::string_view detail) {
  // Every quote of the body is cut where it is made; this bounds whatever text remains.
  constexpr size_t kDetailBytes = 400;
  if (detail.size() <= kDetailBytes) return base::Errorf("请求体格式错误: {}", detail);
  return base::Errorf("请求体格式错误: {}…", base::utf8::Sanitize(base::utf8::CutBytes(detail, kDetailBytes)));
}

bool blankBody(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

base::Result<nlohmann::json> decodeDocument(std::string_view body) {
  // The stream form of nlohmann's parser reads one value and leaves the rest unread.
  std::istringstream in{std::string(body)};
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracket says nothing to a user.
    if (what.starts_with('[')) {
      size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    // "...; last read: '<what it read>'[; expected ...]" quotes the body, up to all of it.
    constexpr std::string_view kRead = "last read: '";
    size_t at = what.find(kRead);
    if (at != std::string_view::npos) {
      size_t from = at + kRead.size();
      size_t to = what.find("'; expected ", from);
      if (to == std::string_view::npos && what.ends_with('\'')) to = what.size() - 1;
      if (to != std::string_view::npos && to >= from) {
        return base::Fail(decodeError(
            fmt::format("{}{}{}", what.substr(0, from), excerpt(what.substr(from, to - from)), what.substr(to))));
      }
    }
    return base::Fail(decodeError(what));
  }
  return doc;
}

std::optional<std::string> repeatedKey(std::string_view body) {
  std::vector<std::set<std::string>> open;  // the keys seen in each open object
  std::optional<std::string> found;
  auto seen = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) {
      open.emplace_back();
    } else if (ev == E::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (ev == E::key && !found && !open.empty() && parsed.is_string()) {
      if (!open.back().insert(parsed.get<std::string>()).second) found = parsed.get<std::string>();
    }
    return !found;  // nothing more is needed once a key repeats
  };
  std::istringstream in{std::string(body)};
  nlohmann::json ignored = nlohmann::json::parse(in, seen, false);  // only the key events matter
  return found;
}

}  // namespace api
