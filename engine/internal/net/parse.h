#pragma once
// The request reader's grammar: one request head and its body framing, read strictly.
// Anything a proxy and this server could read two ways (framing, Host, line endings) is
// refused, so that no byte is ever taken for the start of another request.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace net::internal {

// A single header line above this many bytes is answered 431.
constexpr size_t kFieldLimit = 64 * 1024;

struct Head {
  std::string_view method;
  std::string_view target;
  int version = 11;  // 10 or 11 (HTTP/1.2 to 1.9 read as 11)
  std::vector<std::pair<std::string_view, std::string_view>> fields;  // as sent, values trimmed
  size_t length = 0;  // bytes of the head, the empty line included
  bool chunked = false;
  bool has_length = false;
  uint64_t content_length = 0;
  bool keep_alive = true;
  bool expect_continue = false;
  std::string_view host;  // the one Host value ("" when HTTP/1.0 sent none)
};

// Where the search for the end of a head left off, kept between calls on a growing buffer.
struct HeadScan {
  size_t pos = 0;   // bytes already looked at
  size_t line = 0;  // where the current line starts
};

// Reads a head from the start of buf; the views point into buf. Returns 0 when buf holds
// no complete head yet, -1 when it holds a complete head (then *head is set), or the
// status to answer: 400, 414 (a request line over kFieldLimit), 417, 431, 501 (a transfer
// coding other than chunked), 505.
int ParseHead(std::string_view buf, size_t header_limit, HeadScan* scan, Head* head);

// A Host value as RFC 9112 3.2 takes it: empty, or uri-host [":" port] (an IP literal in
// brackets, or a name of unreserved, percent-encoded and sub-delimiter bytes; digits only
// in the port).
bool ValidHost(std::string_view host);

// Bytes before the request line that a client may send between requests (empty lines).
size_t LeadingBlankLines(std::string_view buf);

// The target's parts; a status (400) when the target is of no form this server takes.
// Absolute form ("http://host/p") gives the authority, which must be a valid Host (so no
// userinfo); "*" is kept for OPTIONS.
struct Target {
  std::string_view path;   // raw, "/" when the absolute form has none
  std::string_view query;  // after "?", raw
  std::string_view authority;
};
int SplitTarget(std::string_view method, std::string_view target, Target* out);

// Decodes a chunked body as its bytes arrive.
class ChunkedReader {
 public:
  // cut: a body above the limit ends at the limit (Feed returns -1 there, Cut() is true)
  // instead of answering 413.
  explicit ChunkedReader(bool cut = false) : cut_(cut) {}
  // Takes what it can from in, appending data to body. Returns 0 while more is needed,
  // -1 when the body ended (the trailer read too), or the status to answer (400, 413).
  // *used tells how many bytes of in were taken.
  int Feed(std::string_view in, size_t limit, std::string* body, size_t* used);
  // The body was cut at the limit: the rest of it is unread.
  bool Cut() const { return full_; }

 private:
  enum class St { Size, Data, DataEnd, Trailer };
  St st_ = St::Size;
  uint64_t left_ = 0;
  bool cut_ = false;
  bool full_ = false;
};

}  // namespace net::internal
