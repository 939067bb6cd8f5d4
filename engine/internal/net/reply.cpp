// Writing replies: the head, bodies from memory and files, and what follows a reply
// (the next request, or a lingering close). A write is tried at once and only what the
// socket does not take goes on asynchronously.

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <charconv>
#include <ctime>

#include "base/log.h"
#include "base/utf8.h"
#include "net/internal.h"
#include "net/server_internal.h"

namespace net::internal {

namespace {

constexpr size_t kFilePiece = 256 * 1024;

bool NoBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void AppendNumber(std::string& out, uint64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

}  // namespace

std::string_view DateNow() {
  thread_local std::time_t at = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != at) {
    at = now;
    text = HttpDate(now);
  }
  return text;
}

void Session::BuildHead(std::string& out, int status, const Headers& h, std::optional<uint64_t> length,
                        bool stream) {
  out.clear();
  std::string_view reason = StatusText(status);
  out += "HTTP/1.1 ";
  AppendNumber(out, static_cast<uint64_t>(status));
  out += ' ';
  out += reason.empty() ? "Unknown" : reason;
  out += "\r\n";
  bool has_date = false;
  for (const auto& [k, v] : h) {
    if (!ValidHeaderName(k) || !ValidHeaderValue(v)) {
      base::Logf("[net] dropped a reply header with characters not allowed: {}", base::utf8::Sanitize(k));
      continue;
    }
    if (base::utf8::EqualFoldASCII(k, "Content-Length") || base::utf8::EqualFoldASCII(k, "Transfer-Encoding")) continue;
    if (base::utf8::EqualFoldASCII(k, "Connection") && !stream) {
      if (base::utf8::EqualFoldASCII(TrimOWS(v), "close")) keep_alive_ = false;
      continue;
    }
    if (base::utf8::EqualFoldASCII(k, "Date")) has_date = true;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += DateNow();
    out += "\r\n";
  }
  if (stream) {
    if (version_ >= 11) out += "Transfer-Encoding: chunked\r\n";
  } else {
    if (length) {
      out += "Content-Length: ";
      AppendNumber(out, *length);
      out += "\r\n";
    }
    if (!keep_alive_) out += "Connection: close\r\n";
    else if (version_ < 11) out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// Returns true when the reply was written at once and the session reads the next request.
bool Session::Respond(Response resp) {
  if (st_ == St::Closed) return false;
  if (shutting_) keep_alive_ = false;
  out_ = std::move(resp);
  if (out_.Stream && !head_req_) {
    PrepareStream(out_);
    producer_ = std::move(out_.Stream);
    StartStream();
    return false;
  }
  st_ = St::Writing;
  if (out_.Stream) {
    // HEAD of a stream: the head a GET gets, and no body.
    BuildHead(out_head_, out_.Status, out_.Header, std::nullopt, true);
    std::array<asio::const_buffer, 1> b{asio::buffer(out_head_)};
    return Write(b, After::Finish) && Step(After::Finish);
  }
  bool no_body = NoBodyStatus(out_.Status);
  std::string_view prefix = out_.Prefix && !out_.View && !out_.File ? out_.Prefix->bytes : std::string_view();
  uint64_t length = out_.File ? out_.File->length : out_.View ? out_.View->size() : prefix.size() + out_.Body.size();
  BuildHead(out_head_, out_.Status, out_.Header, no_body ? std::nullopt : std::optional<uint64_t>(length), false);
  if (head_req_ || no_body) {
    std::array<asio::const_buffer, 1> b{asio::buffer(out_head_)};
    return Write(b, After::Finish) && Step(After::Finish);
  }
  if (out_.File) {
    file_sent_ = 0;
    std::array<asio::const_buffer, 1> b{asio::buffer(out_head_)};
    return Write(b, After::File) && Step(After::File);
  }
  std::string_view body = out_.View ? *out_.View : std::string_view(out_.Body);
  std::array<asio::const_buffer, 3> b{asio::buffer(out_head_), asio::buffer(prefix.data(), prefix.size()),
                                      asio::buffer(body.data(), body.size())};
  return Write(b, After::Finish) && Step(After::Finish);
}

// Sends what the socket takes now; true when all of it went. Otherwise the rest goes on
// asynchronously and then runs `then`; on a failure the session closes (and false).
bool Session::Write(std::span<const asio::const_buffer> bufs, After then) {
  std::array<iovec, 64> iov;
  size_t count = std::min(bufs.size(), iov.size());
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    iov[i].iov_base = const_cast<void*>(bufs[i].data());
    iov[i].iov_len = bufs[i].size();
    total += bufs[i].size();
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  ssize_t n = ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      CloseNow();
      return false;
    }
    n = 0;
  }
  size_t sent = static_cast<size_t>(n);
  if (sent == total && count == bufs.size()) return true;
  rest_.clear();
  for (const auto& b : bufs) {
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    rest_.push_back(asio::buffer(static_cast<const char*>(b.data()) + sent, b.size() - sent));
    sent = 0;
  }
  writing_ = true;
  auto saved = deadline_;
  SetDeadline(core_->opts.WriteTimeout);
  asio::async_write(sock_, rest_, [self = shared_from_this(), then, saved](const boost::system::error_code& ec, size_t) {
    self->writing_ = false;
    self->deadline_ = saved;
    if (ec || self->st_ == St::Closed) return self->CloseNow();
    if (self->Step(then)) self->Drive();
  });
  return false;
}

// What follows a finished write; true when the session is reading requests again.
bool Session::Step(After then) {
  if (st_ == St::Closed) return false;
  switch (then) {
    case After::Finish:
      return FinishResponse();
    case After::Body:
      return st_ == St::Body;
    case After::File:
      return WriteFile();
    case After::Pump:
      stream_.Written(taken_bytes_);
      drained_due_ = true;
      Pump();
      return false;
    case After::End:
      Linger();
      return false;
  }
  return false;
}

bool Session::WriteFile() {
  const FileBody& f = *out_.File;
  while (file_sent_ < f.length) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(kFilePiece, f.length - file_sent_));
    file_buf_.resize(n);
    ssize_t got = ::pread(*f.fd, file_buf_.data(), n, static_cast<off_t>(f.offset + file_sent_));
    if (got <= 0) {
      base::Logf("[net] file reply cut short after {} bytes", file_sent_);
      CloseNow();
      return false;
    }
    file_sent_ += static_cast<uint64_t>(got);
    std::array<asio::const_buffer, 1> b{asio::buffer(file_buf_.data(), static_cast<size_t>(got))};
    if (!Write(b, After::File)) return false;
  }
  return FinishResponse();
}

bool Session::FinishResponse() {
  out_ = Response();
  file_buf_ = {};
  if (!keep_alive_ || shutting_ || client_gone_) {
    Linger();
    return false;
  }
  st_ = St::Read;
  idle_ = begin_ == end_;
  SetDeadline(idle_ ? core_->opts.IdleTimeout : core_->opts.HeaderTimeout);
  return true;
}

// Ends a connection after its last reply. When the request was refused before it was read
// whole, the send side closes first and what the client still sends is read for a moment,
// so that the reply is not lost to a reset.
void Session::Linger() {
  if (!unread_) return CloseNow();
  st_ = St::Linger;
  boost::system::error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return CloseNow();
  deadline_ = Clock::now() + kLingerWait;
  linger_read_ = 0;
  ReleaseBuffer();
  Read();
}

}  // namespace net::internal
