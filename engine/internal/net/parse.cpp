// The request reader's grammar (RFC 9112), kept strict where a lenient reading would let two
// parties disagree about where a request ends.

#include "net/parse.h"

#include "base/utf8.h"
#include "net/internal.h"

namespace net::internal {

namespace {

constexpr size_t kChunkLineLimit = 4096;
constexpr size_t kTrailerLimit = 64 * 1024;

bool IsTchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTchar(c)) return false;
  }
  return true;
}

// A byte of a field value or of a quoted string's text: no control byte but HTAB.
bool IsFieldChar(unsigned char c) { return c == '\t' || c == ' ' || (c >= 0x21 && c != 0x7f); }

bool IsFieldValue(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsFieldChar(c)) return false;
  }
  return true;
}

// Splits a field line (of the head or the trailer) into its name and trimmed value; false for
// a line that is no field.
bool SplitField(std::string_view line, std::string_view* name, std::string_view* value) {
  if (line.empty() || line.front() == ' ' || line.front() == '\t') return false;  // obsolete line folding
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  *name = line.substr(0, colon);
  *value = TrimOWS(line.substr(colon + 1));
  return IsToken(*name) && IsFieldValue(*value);
}

// What follows a chunk's size: *( BWS ";" BWS token [ BWS "=" BWS ( token / quoted-string ) ] ).
// Any other byte there (a bare CR, a control byte) could end the line early for another reader.
bool IsChunkExtensions(std::string_view s) {
  size_t i = 0;
  auto blanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto token = [&] {
    size_t from = i;
    while (i < s.size() && IsTchar(static_cast<unsigned char>(s[i]))) ++i;
    return i > from;
  };
  auto quoted = [&] {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '"') {
        ++i;
        return true;
      }
      if (s[i] == '\\' && ++i == s.size()) return false;
      if (!IsFieldChar(static_cast<unsigned char>(s[i]))) return false;
    }
    return false;
  };
  while (i < s.size()) {
    blanks();
    if (i == s.size() || s[i] != ';') return false;
    ++i;
    blanks();
    if (!token()) return false;
    size_t name_end = i;
    blanks();
    if (i == s.size() || s[i] != '=') {
      i = name_end;
      continue;
    }
    ++i;
    blanks();
    if (!(i < s.size() && s[i] == '"' ? quoted() : token())) return false;
  }
  return true;
}

bool EqualFold(std::string_view a, std::string_view b) { return base::utf8::EqualFoldASCII(a, b); }

// Calls f on each trimmed element of a comma-separated list; false from f stops.
template <class F>
bool EachElement(std::string_view list, F&& f) {
  while (true) {
    auto comma = list.find(',');
    if (!f(TrimOWS(list.substr(0, comma)))) return false;
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

// A decimal length; one too large to hold saturates (it is over any limit anyway).
bool ParseLength(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    v = v > (UINT64_MAX - d) / 10 ? UINT64_MAX : v * 10 + d;
  }
  *out = v;
  return true;
}

int ParseVersion(std::string_view v) {
  if (v == "HTTP/1.1") return 11;
  if (v == "HTTP/1.0") return 10;
  if (v.size() == 8 && v.starts_with("HTTP/") && v[5] >= '0' && v[5] <= '9' && v[6] == '.' && v[7] >= '0' &&
      v[7] <= '9') {
    // A later minor version of 1 speaks 1.1 at least, and is answered as 1.1 (RFC 9110 2.5).
    if (v[5] == '1') return 11;
    return -505;
  }
  return -400;
}

bool HostByte(unsigned char c) {
  static constexpr std::string_view kMarks = "-._~!$&'()*+,;=";
  bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return alnum || kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

bool ValidHost(std::string_view host) {
  if (host.empty()) return true;
  std::string_view port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (unsigned char c : host.substr(1, close - 1)) {
      if (!HostByte(c) && c != ':') return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    size_t colon = host.find(':');
    std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos) port = host.substr(colon + 1);
    for (size_t i = 0; i < name.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(name[i]);
      if (c == '%') {
        if (i + 2 >= name.size() || HexVal(name[i + 1]) < 0 || HexVal(name[i + 2]) < 0) return false;
        i += 2;
      } else if (!HostByte(c)) {
        return false;
      }
    }
  }
  for (unsigned char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// Reads the fields after the request line into h.
int ParseFields(std::string_view lines, Head* h) {
  int hosts = 0;
  int codings = 0;
  bool only_chunked = true;
  bool last_chunked = false;
  bool saw_te = false;
  bool close = false, keep = false;
  while (!lines.empty()) {
    auto eol = lines.find("\r\n");
    std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    std::string_view name, value;
    if (!SplitField(line, &name, &value)) return 400;
    h->fields.emplace_back(name, value);
    if (EqualFold(name, "Content-Length")) {
      bool ok = EachElement(value, [&](std::string_view e) {
        uint64_t n = 0;
        if (!ParseLength(e, &n)) return false;
        if (h->has_length && n != h->content_length) return false;
        h->has_length = true;
        h->content_length = n;
        return true;
      });
      if (!ok) return 400;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      saw_te = true;
      EachElement(value, [&](std::string_view e) {
        ++codings;
        last_chunked = EqualFold(e, "chunked");
        if (!last_chunked) only_chunked = false;
        return true;
      });
    } else if (EqualFold(name, "Host")) {
      ++hosts;
      h->host = value;
      if (!ValidHost(value)) return 400;
    } else if (EqualFold(name, "Connection")) {
      EachElement(value, [&](std::string_view e) {
        if (EqualFold(e, "close")) close = true;
        if (EqualFold(e, "keep-alive")) keep = true;
        return true;
      });
    } else if (EqualFold(name, "Expect")) {
      if (!EqualFold(value, "100-continue")) return 417;
      h->expect_continue = h->version >= 11;
    }
  }
  if (saw_te) {
    // Only a lone "chunked" frames a request body; anything else (chunked not last, chunked
    // twice, or a length beside it) could be read two ways (RFC 9112 6.3). Framed by chunked
    // but with a coding before it, which this server does not implement: 501 (6.1).
    if (h->version < 11 || h->has_length || !last_chunked) return 400;
    if (!only_chunked) return 501;
    if (codings != 1) return 400;
    h->chunked = true;
  }
  if (hosts > 1 || (h->version >= 11 && hosts != 1)) return 400;
  h->keep_alive = h->version >= 11 ? !close : keep && !close;
  return 0;
}

}  // namespace

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t LeadingBlankLines(std::string_view buf) {
  size_t n = 0;
  while (buf.substr(n, 2) == "\r\n") n += 2;
  return n;
}

int ParseHead(std::string_view buf, size_t header_limit, HeadScan* scan, Head* h) {
  size_t end = 0;
  for (size_t i = scan->pos; i < buf.size(); ++i) {
    if (buf[i] != '\n') continue;
    if (i == 0 || buf[i - 1] != '\r') return 400;  // a bare LF ends no line here
    if (i + 1 - scan->line > kFieldLimit) return scan->line == 0 ? 414 : 431;
    bool blank = i + 1 - scan->line == 2;
    scan->line = i + 1;
    if (blank && i > 1) {
      end = i + 1;
      break;
    }
  }
  if (end == 0) {
    scan->pos = buf.size();
    if (buf.size() - scan->line > kFieldLimit) return scan->line == 0 ? 414 : 431;
    if (buf.size() > header_limit) return 431;
    return 0;
  }
  if (end > header_limit) return 431;

  auto fields = std::move(h->fields);  // keeps its capacity from request to request
  *h = Head{};
  h->fields = std::move(fields);
  h->fields.clear();
  h->length = end;
  std::string_view head = buf.substr(0, end - 2);  // every line still ends in CRLF
  auto eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  auto sp1 = line.find(' ');
  auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return 400;
  h->method = line.substr(0, sp1);
  h->target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  int version = ParseVersion(line.substr(sp2 + 1));
  if (version < 0) return -version;
  h->version = version;
  if (!IsToken(h->method) || h->target.empty()) return 400;
  for (unsigned char c : h->target) {
    if (c <= 0x20 || c >= 0x7f || c == '#') return 400;
  }
  int status = eol == std::string_view::npos ? 0 : ParseFields(head.substr(eol + 2), h);
  return status != 0 ? status : -1;
}

int SplitTarget(std::string_view method, std::string_view target, Target* out) {
  *out = {};
  if (target == "*") {
    if (method != "OPTIONS") return 400;
    out->path = target;
    return 0;
  }
  if (!target.starts_with('/')) {
    auto sep = target.find("://");
    if (sep == std::string_view::npos) return 400;
    std::string_view scheme = target.substr(0, sep);
    if (!EqualFold(scheme, "http") && !EqualFold(scheme, "https")) return 400;
    std::string_view rest = target.substr(sep + 3);
    auto cut = rest.find_first_of("/?");
    out->authority = rest.substr(0, cut);
    // It stands for Host, so it is held to Host's rules.
    if (out->authority.empty() || !ValidHost(out->authority)) return 400;
    target = cut == std::string_view::npos ? std::string_view() : rest.substr(cut);
  }
  auto q = target.find('?');
  out->path = target.substr(0, q);
  if (q != std::string_view::npos) out->query = target.substr(q + 1);
  if (out->path.empty()) out->path = "/";
  return 0;
}

int ChunkedReader::Feed(std::string_view in, size_t limit, std::string* body, size_t* used) {
  size_t pos = 0;
  auto done = [&](int r) {
    *used = pos;
    return r;
  };
  while (pos < in.size()) {
    std::string_view rest = in.substr(pos);
    switch (st_) {
      case St::Size: {
        auto eol = rest.find('\n');
        // The bound holds however the line arrives, whole or in pieces.
        if (eol == std::string_view::npos) return done(rest.size() > kChunkLineLimit ? 400 : 0);
        if (eol == 0 || rest[eol - 1] != '\r' || eol + 1 > kChunkLineLimit) return done(400);
        std::string_view line = rest.substr(0, eol - 1);
        uint64_t size = 0;
        size_t k = 0;
        for (; k < line.size() && HexVal(line[k]) >= 0; ++k) {
          if (k >= 15) return done(400);
          size = size * 16 + static_cast<uint64_t>(HexVal(line[k]));
        }
        if (k == 0 || !IsChunkExtensions(line.substr(k))) return done(400);
        pos += eol + 1;
        if (size == 0) {
          st_ = St::Trailer;
          left_ = 0;
        } else {
          if (size > limit || body->size() > limit - size) {
            if (!cut_) return done(413);
            full_ = true;
            size = limit - body->size();
            if (size == 0) return done(-1);
          }
          left_ = size;
          st_ = St::Data;
        }
        break;
      }
      case St::Data: {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, rest.size()));
        body->append(rest.data(), n);
        pos += n;
        left_ -= n;
        if (left_ == 0 && full_) return done(-1);
        if (left_ == 0) st_ = St::DataEnd;
        break;
      }
      case St::DataEnd:
        if (rest[0] != '\r') return done(400);
        if (rest.size() < 2) return done(0);
        if (rest[1] != '\n') return done(400);
        pos += 2;
        st_ = St::Size;
        break;
      case St::Trailer: {
        auto eol = rest.find('\n');
        // Trailer fields are read as strictly as the head's and dropped; left_ counts their bytes.
        if (eol == std::string_view::npos) return done(left_ + rest.size() > kTrailerLimit ? 400 : 0);
        if (eol == 0 || rest[eol - 1] != '\r') return done(400);
        std::string_view name, value;
        if (eol > 1 && !SplitField(rest.substr(0, eol - 1), &name, &value)) return done(400);
        pos += eol + 1;
        left_ += eol + 1;
        if (left_ > kTrailerLimit) return done(400);
        if (eol == 1) return done(-1);
        break;
      }
    }
  }
  return done(0);
}

}  // namespace net::internal
