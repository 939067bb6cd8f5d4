// Replies, error statuses and the access log (body decoding: decode.cpp).

#include "api/reply.h"

#include <cmath>

#include "base/log.h"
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
  // Busy (every worker, or the bodies' budget, taken): said as the bounds of waits say it.
  if (status == 503) return writeErr(status, std::string(kServerBusy));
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
      auto line = [start, method = std::move(method), path = std::move(path)](const net::Response& r) {
        bool api = path.starts_with("/api/") && path != "/api/stream";
        if (api && !(method == "GET" && r.Status < 400)) {
          base::Logf("{} {} → {} ({})", method, path, r.Status, compactDuration(std::chrono::steady_clock::now() - start));
        }
      };
      if (auto& later = resp.Deferred) {
        // The reply comes after its wait: logged then, with the time waited.
        later->Finish = [inner = std::move(later->Finish), line = std::move(line)](net::Response r) {
          if (inner) r = inner(std::move(r));
          line(r);
          return r;
        };
        return resp;
      }
      line(resp);
      return resp;
    };
  };
}

}  // namespace api
