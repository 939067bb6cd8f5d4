// Differential target for the request reader: the raw bytes go to our reader as the server's
// session calls it (the blank lines it skips, the head, the target's form, the length or
// chunked body, with the server's limits), once all at once and once arriving in pieces, and
// to Boost.Beast's request_parser with the same limits. Both must accept or refuse each
// request alike and read the same method, target, version, fields (names and values, in
// order), body, keep-alive and length; pipelined requests are read one after another. A
// request that either reader still waits to complete is not compared (each may refuse a line
// before the rest arrives), unless the other read it whole. The path's percent-decoding is
// routing's, not compared here.
//
// The deliberate differences, and the only things normalised:
// - Empty lines before a request line: ours skips them (RFC 9112 2.2; clients send a CRLF
//   after a body); Beast refuses. Beast reads from after them.
// - Host: ours refuses an HTTP/1.1 request without exactly one Host, any request with two,
//   and a value that is no uri-host with an optional port (RFC 9112 3.2); Beast takes them.
//   A request naming no host, two, or no valid one can be routed elsewhere by a proxy.
// - Transfer-Encoding other than one field holding one "chunked" in HTTP/1.1 (other codings,
//   chunked not last, chunked twice, in HTTP/1.0): ours refuses; Beast frames by chunked when
//   it comes last, else reads no body and takes the body for the next request. Such framing
//   is read two ways.
// - Folded field lines (starting with SP or HTAB), in the head or the trailer: ours refuses;
//   Beast joins them to the line before. A proxy may read the fold as a field of its own.
// - Expect other than "100-continue": ours answers 417 (an expectation it cannot meet, RFC
//   9110 10.1.1); Beast ignores it.
// - The target: ours refuses '#' and bytes above 0x7E, and any form but origin form, "*" for
//   OPTIONS and an http(s) absolute URI without userinfo; Beast takes any run of visible
//   bytes. No client sends a fragment or a raw byte, and the other forms mean nothing here.
// - Bounds: ours answers 431 for a head line over 64 KiB and 400 for a chunk-size line over
//   4 KiB, a trailer over 64 KiB or a chunk size of more than 15 hex digits (leading zeros
//   too); Beast bounds the whole head only. No client needs more, and each bound holds
//   whatever a line carries.
// - Chunk extensions: ours takes in a quoted value only the RFC's quoted-string text; Beast
//   takes any byte but a bare CR there. A control byte could end the line for another reader.
// - Connection: ours reads its "close" and "keep-alive" elements and nothing else (a server
//   that forwards nothing has no use for the others); Beast refuses a value that is not a
//   token list. Proxy-Connection is no standard field: ours ignores it, Beast reads it as
//   Connection (for keep-alive and that refusal).
// - HTTP/1.0 with both "keep-alive" and "close": ours closes (close wins, RFC 9112 9.3);
//   Beast keeps the connection. Keep-alive is then not compared.
// - Trailer fields: ours checks them as strictly as the head's and drops them; Beast adds them
//   to the fields and reads Content-Length, Transfer-Encoding and Connection there as in the
//   head (refusing a second framing, closing on "close"). The body is framed by then, and no
//   trailer changes what ours read. Compared without them.
// - The version: ours reads HTTP/1.2 to HTTP/1.9 as 1.1 (a later minor version speaks 1.1
//   at least and is answered as such, RFC 9110 2.5); Beast refuses all but 1.0 and 1.1.
// - Beast keeps fields of one name together (a repeat moves up beside the first); ours keeps
//   the order sent. Ours is compared after the same grouping.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <re2/re2.h>

#include "base/utf8.h"
#include "net/internal.h"
#include "net/parse.h"
#include "net/server.h"

namespace {

namespace http = boost::beast::http;
using net::internal::ChunkedReader;
using net::internal::Head;
using net::internal::HeadScan;
using Fields = std::vector<std::pair<std::string, std::string>>;

const net::ServerOptions kServer;  // the limits the program serves with
// The reader's own bounds, which parse.cpp keeps to itself.
constexpr size_t kChunkLine = 4096;
constexpr size_t kTrailer = 64 * 1024;
constexpr size_t kSizeDigits = 15;

enum class Outcome { More, Refused, Accepted };
const char* Name(Outcome o) { return o == Outcome::More ? "more" : o == Outcome::Refused ? "refused" : "accepted"; }

struct Read {
  Outcome outcome = Outcome::More;
  std::string why;  // the status or error of a refusal
  std::string method, target;
  int version = 0;
  Fields fields;
  std::string body;
  bool keep_alive = false;
  size_t used = 0;  // bytes of the input taken, the empty lines before the request included
};

std::string Text(const Read& r) {
  std::string s = Name(r.outcome);
  if (r.outcome == Outcome::Refused) s += " (" + r.why + ")";
  if (r.outcome != Outcome::Accepted) return s;
  s += " " + r.method + " [" + r.target + "] " + std::to_string(r.version) + (r.keep_alive ? " keep" : " close") +
       " used " + std::to_string(r.used) + "\n";
  for (const auto& [k, v] : r.fields) s += "  [" + k + "]: [" + v + "]\n";
  s += "  body [" + r.body + "]";
  return s;
}

[[noreturn]] void Fail(const char* what, std::string_view in, const Read& a, const Read& b) {
  std::fprintf(stderr, "%s\ninput: [%.*s]\nours:  %s\nother: %s\n", what, static_cast<int>(in.size()), in.data(),
               Text(a).c_str(), Text(b).c_str());
  std::abort();
}

bool Same(const Read& a, const Read& b) {
  return a.outcome == b.outcome && a.method == b.method && a.target == b.target && a.version == b.version &&
         a.fields == b.fields && a.body == b.body && a.keep_alive == b.keep_alive && a.used == b.used;
}

bool EqualFold(std::string_view a, std::string_view b) { return base::utf8::EqualFoldASCII(a, b); }

// Host's grammar written out on its own, so that a fault of the reader's check shows: empty,
// or uri-host [":" port] (RFC 9112 3.2, RFC 3986 3.2.2), where uri-host is an IP literal
// (taken as loosely as the reader takes it: IPvFuture's characters in brackets) or a reg-name
// of unreserved, percent-encoded and sub-delimiter bytes.
bool HostIsValid(std::string_view v) {
  static const RE2 grammar(R"((\[[A-Za-z0-9._~!$&'()*+,;=:-]+\]|([A-Za-z0-9._~!$&'()*+,;=-]|%[0-9A-Fa-f]{2})*)(:[0-9]*)?)");
  return RE2::FullMatch(re2::StringPiece(v.data(), v.size()), grammar);
}

// Piece sizes of 1 to 64 bytes from a generator seeded by the input, so a failure repeats.
struct Pieces {
  uint64_t state;
  explicit Pieces(std::string_view in) : state(1469598103934665603ull) {
    for (unsigned char c : in) state = (state ^ c) * 1099511628211ull;
    state |= 1;
  }
  size_t Next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return 1 + static_cast<size_t>(state % 64);
  }
};

// One request from the front of in, read as the session reads it. pieces: how the bytes
// arrive; none, all at once.
Read Ours(std::string_view in, Pieces* pieces) {
  Read out;
  size_t begin = 0, end = 0;  // the bytes arrived and not yet taken: in[begin, end)
  auto arrive = [&] {
    if (end == in.size()) return false;
    end = pieces ? std::min(in.size(), end + pieces->Next()) : in.size();
    return true;
  };
  auto refuse = [&](std::string why) {
    out.outcome = Outcome::Refused;
    out.why = std::move(why);
    return out;
  };
  arrive();
  HeadScan scan;
  Head head;
  for (;;) {
    if (scan.line == 0) {
      size_t blank = net::internal::LeadingBlankLines(in.substr(begin, end - begin));
      if (blank > 0) {
        begin += blank;
        scan = {};
      }
    }
    int r = net::internal::ParseHead(in.substr(begin, end - begin), kServer.HeaderLimit, &scan, &head);
    if (r > 0) return refuse(std::to_string(r));
    if (r < 0) break;
    if (!arrive()) return out;
  }
  net::internal::Target t;
  if (net::internal::SplitTarget(head.method, head.target, &t) != 0) return refuse("400 target");
  out.method = head.method;
  out.target = head.target;
  out.version = head.version;
  for (const auto& [k, v] : head.fields) out.fields.emplace_back(k, v);
  out.keep_alive = head.keep_alive;
  begin += head.length;
  if (head.has_length && head.content_length > kServer.BodyLimit) return refuse("413");
  if (head.chunked) {
    ChunkedReader chunked;
    for (;;) {
      size_t used = 0;
      int r = chunked.Feed(in.substr(begin, end - begin), kServer.BodyLimit, &out.body, &used);
      begin += used;
      if (r > 0) return refuse(std::to_string(r) + " chunked");
      if (r < 0) break;
      if (!arrive()) return out;
    }
  } else {
    uint64_t left = head.content_length;
    for (;;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, end - begin));
      out.body.append(in.substr(begin, n));
      begin += n;
      left -= n;
      if (left == 0) break;
      if (!arrive()) return out;
    }
  }
  out.outcome = Outcome::Accepted;
  out.used = begin;
  return out;
}

// What Beast's reading shows of the deliberate differences.
struct Seen {
  std::string_view head;     // the raw head, its empty line included
  std::string_view trailer;  // the raw trailer of a chunked body
  bool trailer_framing = false;     // Content-Length or Transfer-Encoding in the trailer
  bool trailer_connection = false;  // Connection or Proxy-Connection in the trailer
  size_t longest_chunk_line = 0;
  size_t most_size_digits = 0;
  bool control_in_extension = false;
  std::optional<Fields> fields;  // the fields before the trailer's were added
};

// The names of the trailer's lines, as far as they arrived.
void NoteTrailer(std::string_view lines, Seen* seen) {
  for (;;) {
    size_t eol = lines.find("\r\n");
    if (eol == 0 || eol == std::string_view::npos) return;
    std::string_view name = lines.substr(0, std::min(eol, lines.find(':')));
    for (std::string_view f : {"Content-Length", "Transfer-Encoding"}) seen->trailer_framing |= EqualFold(name, f);
    for (std::string_view f : {"Connection", "Proxy-Connection"}) seen->trailer_connection |= EqualFold(name, f);
    lines.remove_prefix(eol + 2);
  }
}

Read Beast(std::string_view in, Seen* seen) {
  Read out;
  size_t skip = 0;
  while (in.substr(skip, 2) == "\r\n") skip += 2;
  std::string_view rest = in.substr(skip);
  if (size_t eoh = rest.find("\r\n\r\n"); eoh != std::string_view::npos) seen->head = rest.substr(0, eoh + 4);
  http::request_parser<http::string_body> p;
  p.header_limit(static_cast<uint32_t>(kServer.HeaderLimit));
  p.body_limit(kServer.BodyLimit);
  p.eager(true);
  auto fields = [&] {
    Fields f;
    for (const auto& e : p.get().base()) f.emplace_back(e.name_string(), e.value());
    return f;
  };
  const char* trailer = nullptr;  // where the last chunk's line ends
  // The extensions are a view of the input, right after the size's digits.
  auto on_chunk = [&](uint64_t size, boost::beast::string_view ext, boost::beast::error_code&) {
    const char* line = ext.data();
    while (line > rest.data() && net::internal::HexVal(line[-1]) >= 0) --line;
    seen->most_size_digits = std::max(seen->most_size_digits, static_cast<size_t>(ext.data() - line));
    seen->longest_chunk_line = std::max(seen->longest_chunk_line, static_cast<size_t>(ext.data() + ext.size() + 2 - line));
    for (unsigned char c : ext) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) seen->control_in_extension = true;
    }
    if (size == 0) {
      seen->fields = fields();
      trailer = ext.data() + ext.size() + 2;
    }
  };
  p.on_chunk_header(on_chunk);
  boost::beast::error_code ec;
  size_t n = p.put(boost::asio::buffer(rest.data(), rest.size()), ec);
  if (trailer) NoteTrailer(std::string_view(trailer, static_cast<size_t>(rest.data() + rest.size() - trailer)), seen);
  if (ec == http::error::need_more || (!ec && !p.is_done())) return out;
  if (ec) {
    out.outcome = Outcome::Refused;
    out.why = ec.message();
    return out;
  }
  const auto& m = p.get();
  out.outcome = Outcome::Accepted;
  out.method = m.method_string();
  out.target = m.target();
  out.version = static_cast<int>(m.version());
  out.fields = seen->fields ? *seen->fields : fields();
  out.body = m.body();
  out.keep_alive = p.keep_alive();
  out.used = skip + n;
  if (trailer) seen->trailer = std::string_view(trailer, static_cast<size_t>(rest.data() + n - trailer));
  return out;
}

// Fields of one name together, in the place of the first, as Beast keeps them.
Fields Grouped(const Fields& f) {
  Fields out;
  for (const auto& field : f) {
    auto at = out.end();
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (EqualFold(it->first, field.first)) at = it + 1;
    }
    out.insert(at, field);
  }
  return out;
}

bool ContainsFold(std::string_view s, std::string_view word) {
  for (size_t i = 0; i + word.size() <= s.size(); ++i) {
    if (EqualFold(s.substr(i, word.size()), word)) return true;
  }
  return false;
}

size_t Count(const Fields& f, std::string_view name) {
  size_t n = 0;
  for (const auto& field : f) n += EqualFold(field.first, name);
  return n;
}

bool Folded(std::string_view lines) {
  return lines.find("\r\n ") != std::string_view::npos || lines.find("\r\n\t") != std::string_view::npos;
}

size_t LongestLine(std::string_view lines) {
  size_t longest = 0;
  while (!lines.empty()) {
    size_t eol = lines.find("\r\n");
    size_t len = eol == std::string_view::npos ? lines.size() : eol + 2;
    longest = std::max(longest, len);
    lines.remove_prefix(len);
  }
  return longest;
}

bool IsTokenList(std::string_view list) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  for (;;) {
    size_t comma = list.find(',');
    std::string_view e = net::internal::TrimOWS(list.substr(0, comma));
    for (unsigned char c : e) {
      if (!std::isalnum(c) && kMarks.find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// Why ours may refuse what Beast accepted; nullptr when no listed difference explains it.
const char* OursRefuses(const Read& b, const Seen& s) {
  size_t hosts = Count(b.fields, "Host");
  if (hosts > 1 || (b.version == 11 && hosts != 1)) return "Host";
  for (const auto& [k, v] : b.fields) {
    if (EqualFold(k, "Host") && !HostIsValid(v)) return "Host";
  }
  size_t te = Count(b.fields, "Transfer-Encoding");
  for (const auto& [k, v] : b.fields) {
    if (te > 0 && EqualFold(k, "Transfer-Encoding") && (te != 1 || b.version != 11 || !EqualFold(v, "chunked"))) {
      return "Transfer-Encoding";
    }
    if (EqualFold(k, "Expect") && !EqualFold(v, "100-continue")) return "Expect";
  }
  if (Folded(s.head) || Folded(s.trailer)) return "folded line";
  for (unsigned char c : b.target) {
    if (c == '#' || c > 0x7e) return "target byte";
  }
  if (!b.target.starts_with('/')) return "target form";
  if (LongestLine(s.head) > net::internal::kFieldLimit || s.longest_chunk_line > kChunkLine ||
      s.trailer.size() > kTrailer || s.most_size_digits > kSizeDigits) {
    return "bounded line";
  }
  if (s.control_in_extension) return "chunk extension";
  return nullptr;
}

// Why Beast may refuse what ours accepted.
const char* BeastRefuses(const Read& o, const Seen& s) {
  if (s.trailer_framing || s.trailer_connection) return "trailer field";
  std::string_view line = s.head.substr(0, s.head.find("\r\n"));
  if (line.size() >= 8 && line.substr(line.size() - 8, 7) == "HTTP/1." && line.back() >= '2' && line.back() <= '9') {
    return "later minor version";
  }
  for (const auto& [k, v] : o.fields) {
    if ((EqualFold(k, "Connection") || EqualFold(k, "Proxy-Connection")) && !IsTokenList(v)) return "Connection";
  }
  return nullptr;
}

// Where the readers may differ on keeping the connection.
bool KeepAliveDiffers(const Read& o, const Seen& s) {
  if (s.trailer_connection || Count(o.fields, "Proxy-Connection") > 0) return true;
  if (o.version != 10) return false;
  bool close = false, keep = false;
  for (const auto& [k, v] : o.fields) {
    if (!EqualFold(k, "Connection")) continue;
    close |= ContainsFold(v, "close");
    keep |= ContainsFold(v, "keep-alive");
  }
  return close && keep;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  Pieces pieces(all);
  for (size_t at = 0; at < all.size();) {
    std::string_view in = all.substr(at);
    Read ours = Ours(in, nullptr);
    Read split = Ours(in, &pieces);
    if (!Same(ours, split) || ours.why != split.why) Fail("ours differs when the bytes arrive in pieces", in, ours, split);
    Seen seen;
    Read beast = Beast(in, &seen);
    if (ours.outcome == Outcome::More || beast.outcome == Outcome::More) {
      if (ours.outcome == Outcome::Accepted || beast.outcome == Outcome::Accepted) {
        Fail("one reader waits for more of a request the other read whole", in, ours, beast);
      }
      return 0;
    }
    if (ours.outcome == Outcome::Refused && beast.outcome == Outcome::Refused) return 0;
    if (ours.outcome == Outcome::Refused) {
      if (OursRefuses(beast, seen)) return 0;
      Fail("ours refuses what Beast accepts", in, ours, beast);
    }
    if (beast.outcome == Outcome::Refused) {
      if (BeastRefuses(ours, seen)) return 0;
      Fail("ours accepts what Beast refuses", in, ours, beast);
    }
    for (const auto& [k, v] : ours.fields) {
      if (EqualFold(k, "Host") && !HostIsValid(v)) Fail("ours accepts a Host that names no host", in, ours, beast);
    }
    ours.fields = Grouped(ours.fields);
    if (KeepAliveDiffers(ours, seen)) beast.keep_alive = ours.keep_alive;
    if (!Same(ours, beast)) Fail("the readers differ", in, ours, beast);
    at += ours.used;
  }
  return 0;
}
