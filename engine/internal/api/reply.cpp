// Replies, error statuses, body decoding and the access log.

#include "api/reply.h"

#include <cmath>
#include <set>
#include <sstream>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"
#include "pipeline/engine.h"
#include "store/store.h"

namespace api {

net::Response writeJSON(int status, std::string encoded) {
  encoded += '\n';
  return net::Response::JSON(status, std::move(encoded));
}

net::Response writeErr(int status, std::string_view message) {
  std::string out = R"({"error":)";
  base::json::AppendQuoted(out, message);
  out += '}';
  return writeJSON(status, std::move(out));
}

net::Response writeOK(int status) { return writeJSON(status, std::string(R"({"ok":true})")); }

net::Response serverError(int status, std::string_view raw_path) {
  net::Response plain = net::Response::Standard(status);
  if (!raw_path.starts_with("/api/")) return plain;
  return writeErr(status, plain.Body);
}

int errCode(const base::Error& err) {
  if (base::Is(err, pipeline::ErrBusy)) return 409;
  if (base::Is(err, pipeline::ErrQuota)) return 429;
  if (base::Is(err, pipeline::ErrMissing) || base::Is(err, store::ErrNotFound)) return 404;
  // A write the database could not make is never the client's fault.
  if (base::Is(err, store::ErrDatabase)) return 500;
  return 400;
}

net::Response replyErr(const base::Error& err) { return writeErr(errCode(err), err.Message()); }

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

std::string compactDuration(std::chrono::nanoseconds d) {
  int64_t ms = std::chrono::round<std::chrono::milliseconds>(d).count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  int64_t h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string secs = std::to_string(s);
  if (frac) {
    std::string f = fmt::format("{:03d}", frac);
    while (f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  if (h) return fmt::format("{}{}h{}m{}s", sign, h, m, secs);
  if (m) return fmt::format("{}{}m{}s", sign, m, secs);
  return fmt::format("{}{}s", sign, secs);
}

net::Middleware logging() {
  return [](net::Handler next) -> net::Handler {
    return [next = std::move(next)](net::Request& req) {
      auto start = std::chrono::steady_clock::now();
      // The handler may rewrite the path (the media prefix): log what was asked.
      std::string method = req.Method, path = req.Path;
      net::Response resp = next(req);
      bool api = path.starts_with("/api/") && path != "/api/stream";
      if (api && !(method == "GET" && resp.Status < 400)) {
        base::Logf("{} {} → {} ({})", method, path, resp.Status,
                   compactDuration(std::chrono::steady_clock::now() - start));
      }
      return resp;
    };
  };
}

}  // namespace api
