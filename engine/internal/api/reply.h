#pragma once
// The plumbing every handler shares: JSON replies, error replies with their statuses,
// strict request-body decoding and the access log. The decoder is a plain function of the
// body's bytes, so fuzz targets call it as handlers do.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/json.h"
#include "net/server.h"

namespace api {

// Bodies are decoded from at most this many bytes. API routes read no more of a body than
// this (the rest is left unread and the connection closes), so an oversized body is
// answered as its first bytes decode, never with the server's bare 413.
inline constexpr size_t kDecodeLimit = 4u << 20;

// A JSON reply: the encoded value and one newline. A value that cannot be encoded
// (a non-finite number) answers 500.
net::Response writeJSON(int status, std::string encoded);
template <class T>
net::Response writeJSON(int status, const T& value) {
  auto text = base::json::Encode(value);
  if (!text) return writeJSON(500, std::string(R"({"error":"encode reply"})"));
  return writeJSON(status, std::move(*text));
}
// {"error": message}: the shape of every API error reply.
net::Response writeErr(int status, std::string_view message);
// {"ok": true}.
net::Response writeOK(int status = 200);

// The status of an engine or store error, by identity through every wrap: busy 409,
// quota 429, missing 404, a failure of the database 500, anything else 400.
int errCode(const base::Error& err);
// writeErr with errCode's status and the error's own text.
net::Response replyErr(const base::Error& err);

// The reply to a request the HTTP server refuses before routing: {"error": ...} under
// "/api/" (a 503 with kServerBusy), the server's plain text elsewhere.
inline constexpr std::string_view kServerBusy = "同时处理的请求过多，请稍后再试";
net::Response serverError(int status, std::string_view raw_path);

// "请求体格式错误: " in front of the JSON reader's description (bounded in length).
base::Error decodeError(std::string_view detail);
// True for a body of nothing but white space.
bool blankBody(std::string_view body);

// Decodes the first JSON value of body (at most kDecodeLimit bytes of it) into v. Unknown
// keys are skipped and anything after the value is not read; an empty body leaves v as it
// is. Any other fault (syntax, a wrong type, a value cut off by the limit, a repeated key
// with a wrong earlier value) is decodeError.
template <class T>
base::Error decode(std::string_view body, T& v) {
  if (body.size() > kDecodeLimit) body = body.substr(0, kDecodeLimit);
  if (blankBody(body)) return {};
  if (base::Error err = base::json::DecodeFirst(body, v)) return decodeError(err.Message());
  return {};
}

// Go-style compact duration of d rounded to the millisecond: "0s", "12ms", "1.204s", "2m3.5s".
std::string compactDuration(std::chrono::nanoseconds d);

// The access log: one process-log line "METHOD /path → status (elapsed)" for every API
// write and every failed API read; nothing for other paths nor the event stream.
net::Middleware logging();

}  // namespace api
