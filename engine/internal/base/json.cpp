#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/utf8.h"

namespace base::json {

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  // Bytes that need no escape are copied a run at a time: appending rune by rune cost a
  // copy call per character of every CJK text.
  size_t i = 0;
  size_t run = 0;  // s[run, i) goes out as it is
  auto flush = [&] {
    if (i > run) out.append(s.data() + run, i - run);
  };
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const char* esc = nullptr;
      switch (c) {
        case '"': esc = "\\\""; break;
        case '\\': esc = "\\\\"; break;
        case '\n': esc = "\\n"; break;
        case '\r': esc = "\\r"; break;
        case '\t': esc = "\\t"; break;
        default:
          if (c >= 0x20 && c != '<' && c != '>' && c != '&') {
            ++i;
            continue;
          }
      }
      flush();
      if (esc) {
        out.append(esc);
      } else {
        out.append("\\u00");
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    utf8::Rune r = utf8::DecodeRune(s.substr(i));
    if (r.r == utf8::kReplacement && r.size == 1) {
      flush();
      out.append("\\ufffd");
    } else if (r.r == 0x2028 || r.r == 0x2029) {
      // Kept out of raw form so the output is also safe inside a script tag.
      flush();
      out.append(r.r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      i += r.size;
      continue;
    }
    i += r.size;
    run = i;
  }
  flush();
  out.push_back('"');
}

bool AppendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result res;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // "1e-07" → "1e-7", the short exponent form.
    std::string_view sv(buf, res.ptr - buf);
    size_t e = sv.find('e');
    std::string t(sv.substr(0, e + 2));
    std::string_view digits = sv.substr(e + 2);
    if (digits.size() == 2 && digits[0] == '0') digits.remove_prefix(1);
    t.append(digits);
    out.append(t);
    return true;
  }
  res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view sv(buf, res.ptr - buf);
  if (sv == "-0") sv = "-0";
  out.append(sv);
  return true;
}

void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

void Writer::BeginObject() {
  sep();
  out_.push_back('{');
  first_.push_back(true);
}
void Writer::EndObject() {
  out_.push_back('}');
  first_.pop_back();
}
void Writer::BeginArray() {
  sep();
  out_.push_back('[');
  first_.push_back(true);
}
void Writer::EndArray() {
  out_.push_back(']');
  first_.pop_back();
}
void Writer::Key(std::string_view k) {
  sep();
  AppendQuoted(out_, k);
  out_.push_back(':');
  afterKey_ = true;
}
void Writer::String(std::string_view s) {
  sep();
  AppendQuoted(out_, s);
}
void Writer::Int(int64_t v) {
  sep();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Uint(uint64_t v) {
  sep();
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}
void Writer::Double(double v) {
  sep();
  if (!AppendNumber(out_, v)) {
    if (!err_) err_ = Errorf("json: unsupported value: {}", v);
    out_.append("null");
  }
}
void Writer::Bool(bool v) {
  sep();
  out_.append(v ? "true" : "false");
}
void Writer::Null() {
  sep();
  out_.append("null");
}
void Writer::Raw(std::string_view encoded) {
  sep();
  out_.append(encoded);
}

void Writer::Any(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      Null();
      break;
    case T::boolean:
      Bool(v.get<bool>());
      break;
    case T::number_integer:
      Int(v.get<int64_t>());
      break;
    case T::number_unsigned:
      Uint(v.get<uint64_t>());
      break;
    case T::number_float:
      Double(v.get<double>());
      break;
    case T::string:
      String(v.get_ref<const std::string&>());
      break;
    case T::array:
      BeginArray();
      for (const auto& x : v) Any(x);
      EndArray();
      break;
    case T::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Any(it.value());
      }
      EndObject();
      break;
    case T::binary:
      Null();
      break;
  }
}

Error TypeError(std::string_view want, const nlohmann::json& got) {
  return Errorf("json: cannot read {} as {}", got.type_name(), want);
}

Error ReadInt(const nlohmann::json& j, int64_t& v) {
  // Unsigned first: nlohmann counts an unsigned number as an integer too, and reading it
  // as one would wrap values above the signed range.
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Errorf("json: number {} overflows an integer", u);
    v = static_cast<int64_t>(u);
    return {};
  }
  if (j.is_number_integer()) {
    v = j.get<int64_t>();
    return {};
  }
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (std::trunc(d) != d || d < -9.2e18 || d > 9.2e18) return Errorf("json: cannot read number {} as an integer", d);
    v = static_cast<int64_t>(d);
    return {};
  }
  return TypeError("integer", j);
}

Error ReadDouble(const nlohmann::json& j, double& v) {
  if (!j.is_number()) return TypeError("number", j);
  v = j.get<double>();
  return {};
}

Result<nlohmann::json> Parse(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of the input and would accept whatever
  // follows it; no JSON text holds a raw NUL, so refuse it here.
  if (text.find('\0') != std::string_view::npos) return Fail(New("json: invalid document"));
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail(New("json: invalid document"));
  return j;
}

}  // namespace base::json

// ----- Reader -----
namespace base::json {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the well-formed UTF-8 sequence at p (lead byte 0x80 or above), or 0.
size_t utf8Len(const char* p, const char* end) {
  utf8::Rune r = utf8::DecodeRune(std::string_view(p, static_cast<size_t>(end - p)));
  return r.r == utf8::kReplacement && r.size == 1 ? 0 : r.size;
}

}  // namespace

Reader::Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
  if (text.starts_with("\xEF\xBB\xBF")) p_ += 3;
}

void Reader::ws() {
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
}

Reader::Kind Reader::Peek() {
  ws();
  if (failed_ || p_ >= end_) return Kind::Bad;
  switch (*p_) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '{': return Kind::Object;
    case '[': return Kind::Array;
    default: return *p_ == '-' || isDigit(*p_) ? Kind::Number : Kind::Bad;
  }
}

bool Reader::lit(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return Fail();
  p_ += word.size();
  return true;
}

bool Reader::Null() {
  ws();
  return lit("null");
}

bool Reader::Bool(bool& v) {
  ws();
  if (p_ < end_ && *p_ == 't') {
    v = true;
    return lit("true");
  }
  v = false;
  return lit("false");
}

bool Reader::Number(Num& n) {
  ws();
  const char* start = p_;
  bool neg = p_ < end_ && *p_ == '-';
  if (neg) ++p_;
  if (p_ >= end_) return Fail();
  if (*p_ == '0') {
    ++p_;
  } else if (isDigit(*p_)) {
    while (p_ < end_ && isDigit(*p_)) ++p_;
  } else {
    return Fail();
  }
  bool isFloat = false;
  if (p_ < end_ && *p_ == '.') {
    ++p_;
    if (p_ >= end_ || !isDigit(*p_)) return Fail();
    while (p_ < end_ && isDigit(*p_)) ++p_;
    isFloat = true;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ >= end_ || !isDigit(*p_)) return Fail();
    while (p_ < end_ && isDigit(*p_)) ++p_;
    isFloat = true;
  }
  if (!isFloat) {
    // Integers that do not fit become floating point, as in the document reader.
    if (neg) {
      if (std::from_chars(start, p_, n.i).ec == std::errc{}) {
        n.kind = Num::Int;
        return true;
      }
    } else if (std::from_chars(start, p_, n.u).ec == std::errc{}) {
      n.kind = Num::Uint;
      return true;
    }
  }
  n.kind = Num::Float;
  auto res = std::from_chars(start, p_, n.d);
  if (res.ec == std::errc::result_out_of_range) {
    // Underflow takes strtod's answer (zero or a subnormal); overflow is refused.
    std::string copy(start, p_);
    n.d = std::strtod(copy.c_str(), nullptr);
    if (!std::isfinite(n.d)) return Fail();
  } else if (res.ec != std::errc{}) {
    return Fail();
  }
  return true;
}

// After the opening quote: the body up to the closing quote. Without escapes the view
// points into the text; with them it points into buf.
bool Reader::str(std::string_view& view, std::string& buf) {
  const char* s = p_;
  const char* q = s;
  for (;;) {
    if (q >= end_) return Fail();
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      view = std::string_view(s, q - s);
      p_ = q + 1;
      return true;
    }
    if (c == '\\') break;
    if (c < 0x20) return Fail();
    if (c < 0x80) {
      ++q;
      continue;
    }
    // Most text is CJK: three bytes with a lead from E1 to EC need no range checks.
    if (c >= 0xE1 && c <= 0xEC && end_ - q >= 3 && (q[1] & 0xC0) == 0x80 && (q[2] & 0xC0) == 0x80) {
      q += 3;
      continue;
    }
    size_t n = utf8Len(q, end_);
    if (n == 0) return Fail();
    q += n;
  }
  buf.assign(s, q);
  auto hex4 = [&](uint32_t& cp) {
    if (end_ - q < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexVal(q[i]);
      if (h < 0) return false;
      cp = cp << 4 | static_cast<uint32_t>(h);
    }
    q += 4;
    return true;
  };
  for (;;) {
    if (q >= end_) return Fail();
    unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      view = buf;
      p_ = q + 1;
      return true;
    }
    if (c == '\\') {
      if (++q >= end_) return Fail();
      char e = *q++;
      switch (e) {
        case '"': buf.push_back('"'); break;
        case '\\': buf.push_back('\\'); break;
        case '/': buf.push_back('/'); break;
        case 'b': buf.push_back('\b'); break;
        case 'f': buf.push_back('\f'); break;
        case 'n': buf.push_back('\n'); break;
        case 'r': buf.push_back('\r'); break;
        case 't': buf.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return Fail();
          if (cp >= 0xDC00 && cp <= 0xDFFF) return Fail();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo = 0;
            if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u') return Fail();
            q += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return Fail();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8::Append(buf, cp);
          break;
        }
        default: return Fail();
      }
      continue;
    }
    if (c < 0x20) return Fail();
    size_t n = 1;
    if (c >= 0x80) {
      n = utf8Len(q, end_);
      if (n == 0) return Fail();
    }
    buf.append(q, n);
    q += n;
  }
}

bool Reader::String(std::string& out) {
  ws();
  if (p_ >= end_ || *p_ != '"') return Fail();
  ++p_;
  std::string_view view;
  if (!str(view, out)) return false;
  if (view.data() != out.data()) out.assign(view);
  return true;
}

bool Reader::key(std::string_view& out) {
  ws();
  if (p_ >= end_ || *p_ != '"') return Fail();
  ++p_;
  if (!str(out, keyBuf_)) return false;
  ws();
  if (p_ >= end_ || *p_ != ':') return Fail();
  ++p_;
  return true;
}

bool Reader::open(char c) {
  ws();
  if (p_ >= end_ || *p_ != c) return Fail();
  ++p_;
  return true;
}

bool Reader::BeginObject() { return open('{'); }

// Before the next element of a container: false at its closing bracket or on a fault.
bool Reader::next(char close, bool& first) {
  if (failed_) return false;
  ws();
  if (p_ >= end_) return Fail();
  if (*p_ == close) {
    ++p_;
    return false;
  }
  if (!first) {
    if (*p_ != ',') return Fail();
    ++p_;
  }
  first = false;
  return true;
}

bool Reader::NextKey(bool& first, std::string_view& out) { return next('}', first) && key(out); }

bool Reader::BeginArray() { return open('['); }

bool Reader::NextItem(bool& first) { return next(']', first); }

// One value that is not a container.
bool Reader::scalar() {
  switch (Peek()) {
    case Kind::Null: return Null();
    case Kind::Bool: {
      bool b;
      return Bool(b);
    }
    case Kind::Number: {
      Num n;
      return Number(n);
    }
    case Kind::String: {
      ++p_;
      std::string_view v;
      return str(v, keyBuf_);
    }
    default: return Fail();
  }
}

// Without recursion, so a deeply nested unknown value cannot exhaust the stack.
bool Reader::Skip() {
  std::string open;  // the closing bracket of each open container
  std::string_view k;
  for (;;) {
    switch (Peek()) {
      case Kind::Object:
        ++p_;
        ws();
        if (p_ < end_ && *p_ == '}') {
          ++p_;
          break;
        }
        open.push_back('}');
        if (!key(k)) return false;
        continue;
      case Kind::Array:
        ++p_;
        ws();
        if (p_ < end_ && *p_ == ']') {
          ++p_;
          break;
        }
        open.push_back(']');
        continue;
      default:
        if (!scalar()) return false;
    }
    // A value is complete: close what it completes, or move to the next element.
    for (;;) {
      if (open.empty()) return true;
      ws();
      if (p_ >= end_) return Fail();
      if (*p_ == open.back()) {
        ++p_;
        open.pop_back();
        continue;
      }
      if (*p_ != ',') return Fail();
      ++p_;
      if (open.back() == '}' && !key(k)) return false;
      break;
    }
  }
}

bool Reader::Span(std::string_view& out) {
  ws();
  const char* start = p_;
  if (!Skip()) return false;
  out = std::string_view(start, p_ - start);
  return true;
}

bool Reader::Finish() {
  ws();
  return !failed_ && (p_ == end_ || Fail());
}

bool PullInt(Reader& r, int64_t& v) {
  Reader::Num n;
  if (r.Peek() != Reader::Kind::Number || !r.Number(n)) return r.Fail();
  switch (n.kind) {
    case Reader::Num::Int: v = n.i; return true;
    case Reader::Num::Uint:
      if (n.u > static_cast<uint64_t>(INT64_MAX)) return r.Fail();
      v = static_cast<int64_t>(n.u);
      return true;
    case Reader::Num::Float:
      if (std::trunc(n.d) != n.d || n.d < -9.2e18 || n.d > 9.2e18) return r.Fail();
      v = static_cast<int64_t>(n.d);
      return true;
  }
  return r.Fail();
}

}  // namespace base::json
