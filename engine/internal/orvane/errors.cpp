#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "orvane/orvane.h"

namespace orvane {

constexpr base::ErrorId ErrNoKey{"Orvane API Key 未配置"};
constexpr base::ErrorId ErrBadKey{"Orvane API Key 含有控制字符，请重新填写"};

std::string APIError::Error() const { return fmt::format("{} → HTTP {}: {}", Op, Status, Truncate(Body, 480)); }

base::Error APIError::ToError() const { return base::Error::WithPayload(Error(), *this); }

std::string Truncate(std::string_view text, size_t n) { return base::utf8::Ellipsize(text, n); }

int StatusOf(const base::Error& err) {
  const APIError* e = err.As<APIError>();
  return e ? e->Status : 0;
}

bool JobGone(const base::Error& err) {
  if (err.As<JobFailed>()) return true;
  int status = StatusOf(err);
  // 429 asks to wait; 401 and 403 refuse the key, which may be mended, not the job.
  return status >= 400 && status < 500 && status != 429 && status != 401 && status != 403;
}

bool Unanswered(const base::Error& err) { return err.As<NoReply>() != nullptr; }

bool Retryable(const base::Error& err) {
  if (const APIError* e = err.As<APIError>()) return e->Status == 429 || e->Status >= 500;
  if (!err) return false;
  // An exceeded deadline may pass on another try; a cancelled run never wants one.
  if (base::Is(err, base::ErrCanceled)) return false;
  if (base::Is(err, ErrNoKey) || base::Is(err, ErrBadKey)) return false;
  return true;
}

namespace {

// The gateway's own message inside an error body, or nullopt when the body is not an
// object of the expected shape.
std::optional<std::string> bodyMessage(std::string_view body) {
  auto doc = base::json::Parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const nlohmann::json& j = *doc;
  auto msg = j.find("message");
  if (msg != j.end() && !msg->is_string() && !msg->is_null()) return std::nullopt;

  auto nonEmpty = [](const nlohmann::json& v) -> const std::string* {
    if (!v.is_string()) return nullptr;
    const auto& s = v.get_ref<const std::string&>();
    return s.empty() ? nullptr : &s;
  };
  if (auto e = j.find("error"); e != j.end()) {
    if (e->is_object()) {
      if (auto m = e->find("message"); m != e->end()) {
        if (const std::string* s = nonEmpty(*m)) return *s;
      }
    }
    if (const std::string* s = nonEmpty(*e)) return *s;
  }
  if (auto d = j.find("detail"); d != j.end()) {
    if (const std::string* s = nonEmpty(*d)) return *s;
  }
  if (msg != j.end()) {
    if (const std::string* s = nonEmpty(*msg)) return *s;
  }
  return std::nullopt;
}

}  // namespace

std::string Reason(const base::Error& err) {
  if (const APIError* e = err.As<APIError>()) {
    std::string text(base::utf8::TrimSpace(e->Body));
    if (auto m = bodyMessage(text)) text = *m;
    std::string out = fmt::format("HTTP {} {}", e->Status, Truncate(text, 120));
    return std::string(base::utf8::TrimSpace(out));
  }
  return Truncate(err.Message(), 120);
}

}  // namespace orvane
