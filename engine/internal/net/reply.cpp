// Writing replies: the head, bodies from memory and files. A write is tried at once and
// only what the socket does not take goes on asynchronously.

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

// The most read from a file at a time, which bounds the memory a file reply needs whatever the
// file's size.
constexpr size_t kFilePiece = 256 * 1024;
constexpr size_t kWritePiece = 64 * 1024;

// HTTP gives these statuses no body, so Reply leaves out both the body and its Content-Length,
// even if the handler set one.
bool NoBodyStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

void AppendNumber(std::string& out, uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and ec needs
  // no check.
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

}  // namespace

// Formats the date again only when the second has changed, once per thread. The view points into
// that thread's cache and a later call may overwrite it, so copy it at once as BuildHead does.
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

// An empty length leaves Content-Length out. keep_alive goes both ways: a "Connection: close" from
// the handler clears it for the caller, but nothing here sets it.
void BuildHead(std::string& out, int status, const Headers& h, std::optional<uint64_t> length, bool stream,
               int version, bool* keep_alive) {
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
    // Framing follows from length and stream alone; a copy from the handler could contradict what
    // is really sent.
    if (base::utf8::EqualFoldASCII(k, "Content-Length") || base::utf8::EqualFoldASCII(k, "Transfer-Encoding")) continue;
    if (base::utf8::EqualFoldASCII(k, "Connection") && !stream) {
      if (base::utf8::EqualFoldASCII(TrimOWS(v), "close")) *keep_alive = false;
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
    // An HTTP/1.0 client does not know chunked coding, so its stream carries no framing and ends
    // when the connection closes.
    if (version >= 11) out += "Transfer-Encoding: chunked\r\n";
  } else {
    if (length) {
      out += "Content-Length: ";
      AppendNumber(out, *length);
      out += "\r\n";
    }
    // Must come after the header loop, which may clear keep_alive. Staying open is the default in
    // HTTP/1.1, so only older clients are told.
    if (!*keep_alive) out += "Connection: close\r\n";
    else if (version < 11) out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
}

// Returns the bytes taken, 0 if the socket would block, or -1 on a real error. rest refers to the
// caller's memory without copying, so that memory must live until rest is written.
ssize_t SendNow(tcp::socket& sock, std::span<const asio::const_buffer> bufs, std::vector<asio::const_buffer>* rest,
                size_t limit) {
  rest->clear();
  std::array<iovec, 64> iov;
  size_t count = 0;
  size_t total = 0;
  for (const auto& b : bufs) {
    if (count == iov.size() || total == limit) break;
    size_t n = std::min(b.size(), limit - total);
    iov[count].iov_base = const_cast<void*>(b.data());
    iov[count].iov_len = n;
    ++count;
    total += n;
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
  // the process.
  ssize_t n = ::sendmsg(sock.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
    n = 0;
  }
  size_t sent = static_cast<size_t>(n);
  // Skips what was sent: with buffers of 200 and 1000 bytes and 500 sent, the first is dropped and
  // rest gets the second from byte 300, 700 long. Empty buffers are dropped too.
  for (const auto& b : bufs) {
    if (sent >= b.size()) {
      sent -= b.size();
      continue;
    }
    rest->push_back(asio::buffer(static_cast<const char*>(b.data()) + sent, b.size() - sent));
    sent = 0;
  }
  return n;
}

asio::awaitable<bool> Session::Write(std::span<const asio::const_buffer> bufs) {
  if (closed_) co_return false;
  // At most one piece at once, the size of async_write's own: a long reply (a list of
  // megabytes) then goes out in pieces between which the loop serves its other connections.
  if (SendNow(sock_, bufs, &rest_, kWritePiece) < 0) {
    CloseNow();
    co_return false;
  }
  if (rest_.empty()) co_return true;
  auto saved = deadline_;
  SetDeadline(core_->opts.WriteTimeout);
  auto [ec, n] = co_await asio::async_write(sock_, rest_, asio::as_tuple(asio::use_awaitable));
  deadline_ = saved;
  // closed_ is looked at again because the session may have been closed while this coroutine was
  // suspended.
  if (ec || closed_) {
    CloseNow();
    co_return false;
  }
  co_return true;
}

// Takes the response by value so that its body stays in the coroutine's frame while writes that
// point into it are pending.
asio::awaitable<bool> Session::Reply(Response resp) {
  if (closed_) co_return false;
  replying_ = true;
  if (shutting_) keep_alive_ = false;
  if (resp.Stream) {
    // HEAD of a stream: the head a GET gets, and no body.
    BuildHead(out_head_, resp.Status, resp.Header, std::nullopt, true, version_, &keep_alive_);
    std::array<asio::const_buffer, 1> b{asio::buffer(out_head_)};
    co_return co_await Write(b);
  }
  bool no_body = NoBodyStatus(resp.Status);
  std::string_view prefix = resp.Prefix && !resp.View && !resp.File ? resp.Prefix->bytes : std::string_view();
  // A file wins over a view, and a view over Body; a prefix counts only with Body.
  uint64_t length = resp.File ? resp.File->length : resp.View ? resp.View->size() : prefix.size() + resp.Body.size();
  BuildHead(out_head_, resp.Status, resp.Header, no_body ? std::nullopt : std::optional<uint64_t>(length), false,
            version_, &keep_alive_);
  // HEAD still announces the length a GET would have; a status without a body announces none.
  if (head_req_ || no_body) {
    std::array<asio::const_buffer, 1> b{asio::buffer(out_head_)};
    co_return co_await Write(b);
  }
  if (resp.File) {
    std::array<asio::const_buffer, 1> b{asio::buffer(out_head_)};
    if (!co_await Write(b)) co_return false;
    const FileBody& f = *resp.File;
    uint64_t sent = 0;
    while (sent < f.length) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kFilePiece, f.length - sent));
      file_buf_.resize(n);
      ssize_t got = ::pread(*f.fd, file_buf_.data(), n, static_cast<off_t>(f.offset + sent));
      // The head with its full length is already out, so no error status can follow. Closing early
      // is what tells the client that the file is incomplete; 0 means it ended before the promised
      // length.
      if (got <= 0) {
        base::Logf("[net] file reply cut short after {} bytes", sent);
        CloseNow();
        co_return false;
      }
      sent += static_cast<uint64_t>(got);
      std::array<asio::const_buffer, 1> piece{asio::buffer(file_buf_.data(), static_cast<size_t>(got))};
      if (!co_await Write(piece)) co_return false;
    }
    file_buf_ = {};
    co_return true;
  }
  std::string_view body = resp.View ? *resp.View : std::string_view(resp.Body);
  std::array<asio::const_buffer, 3> b{asio::buffer(out_head_), asio::buffer(prefix.data(), prefix.size()),
                                      asio::buffer(body.data(), body.size())};
  co_return co_await Write(b);
}

}  // namespace net::internal
