#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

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

Error TypeError(std::string_view want, const nlohmann::json& got) { return detail::TypeError(want, got.type_name()); }

Error ReadInt(const nlohmann::json& j, int64_t& v) {
  // Unsigned first: nlohmann counts an unsigned number as an integer too, and reading it
  // as one would wrap values above the signed range.
  detail::Scalar s;
  if (j.is_number_unsigned()) {
    s = {.kind = detail::Scalar::Uint, .u = j.get<uint64_t>()};
  } else if (j.is_number_integer()) {
    s = {.kind = detail::Scalar::Int, .i = j.get<int64_t>()};
  } else if (j.is_number_float()) {
    s = {.kind = detail::Scalar::Float, .d = j.get<double>()};
  } else {
    return TypeError("integer", j);
  }
  return detail::IntFrom(s, v);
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

// ----- reading straight from the text -----
namespace base::json {

std::string Excerpt(std::string_view input) {
  constexpr size_t kRunes = 40;
  std::string_view head = utf8::CutBytes(input, 4 * kRunes);
  std::string out = utf8::Head(head, kRunes);
  if (head.size() < input.size() || utf8::Count(head) > kRunes) out += "…";
  return out;
}

namespace detail {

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

// The tokens of one JSON text. A failing call leaves at() where the fault was found.
class Lexer {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Object, Array, Bad };

  explicit Lexer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {
    if (text.starts_with("\xEF\xBB\xBF")) p_ += 3;
  }

  const char* at() const { return p_; }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // The kind of the next value, after white space; a container's bracket is taken.
  Kind Next() {
    ws();
    if (p_ >= end_) return Kind::Bad;
    switch (*p_) {
      case 'n': return Kind::Null;
      case 't':
      case 'f': return Kind::Bool;
      case '"': return Kind::String;
      case '{': ++p_; return Kind::Object;
      case '[': ++p_; return Kind::Array;
      default: return *p_ == '-' || isDigit(*p_) ? Kind::Number : Kind::Bad;
    }
  }

  // After white space, c is taken if it is next.
  bool Take(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }

  bool Literal(Scalar& s) {
    std::string_view word = *p_ == 'n' ? "null" : *p_ == 't' ? "true" : "false";
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    s.kind = word == "null" ? Scalar::Null : Scalar::Bool;
    s.b = word == "true";
    return true;
  }

  bool Number(Scalar& n) {
    const char* start = p_;
    const char* q = p_;
    bool neg = *q == '-';
    if (neg) ++q;
    if (q >= end_) return false;
    if (*q == '0') {
      ++q;
    } else if (isDigit(*q)) {
      while (q < end_ && isDigit(*q)) ++q;
    } else {
      return false;
    }
    bool isFloat = false;
    if (q < end_ && *q == '.') {
      ++q;
      if (q >= end_ || !isDigit(*q)) return false;
      while (q < end_ && isDigit(*q)) ++q;
      isFloat = true;
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q >= end_ || !isDigit(*q)) return false;
      while (q < end_ && isDigit(*q)) ++q;
      isFloat = true;
    }
    if (!isFloat) {
      // Integers that do not fit become floating point, as in the document reader.
      if (neg) {
        if (std::from_chars(start, q, n.i).ec == std::errc{}) {
          n.kind = Scalar::Int;
          p_ = q;
          return true;
        }
      } else if (std::from_chars(start, q, n.u).ec == std::errc{}) {
        n.kind = Scalar::Uint;
        p_ = q;
        return true;
      }
    }
    n.kind = Scalar::Float;
    auto res = std::from_chars(start, q, n.d);
    if (res.ec == std::errc::result_out_of_range) {
      // Underflow takes strtod's answer (zero or a subnormal); overflow is refused.
      std::string copy(start, q);
      n.d = std::strtod(copy.c_str(), nullptr);
      if (!std::isfinite(n.d)) return false;
    } else if (res.ec != std::errc{}) {
      return false;
    }
    p_ = q;
    return true;
  }

  // A string, at its opening quote. Without escapes the view points into the text; with
  // them it points into a buffer of the lexer's, until the next string.
  bool String(std::string_view& view) {
    const char* s = ++p_;
    const char* q = s;
    for (;;) {
      if (q >= end_) return failAt(q);
      unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"') {
        view = std::string_view(s, q - s);
        p_ = q + 1;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return failAt(q);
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
      if (n == 0) return failAt(q);
      q += n;
    }
    std::string& buf = buf_;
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
      if (q >= end_) return failAt(q);
      unsigned char c = static_cast<unsigned char>(*q);
      if (c == '"') {
        view = buf;
        p_ = q + 1;
        return true;
      }
      if (c == '\\') {
        const char* esc = q;
        if (++q >= end_) return failAt(esc);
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
            if (!hex4(cp)) return failAt(esc);
            if (cp >= 0xDC00 && cp <= 0xDFFF) return failAt(esc);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t lo = 0;
              if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u') return failAt(esc);
              q += 2;
              if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return failAt(esc);
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            }
            utf8::Append(buf, cp);
            break;
          }
          default: return failAt(esc);
        }
        continue;
      }
      if (c < 0x20) return failAt(q);
      size_t n = 1;
      if (c >= 0x80) {
        n = utf8Len(q, end_);
        if (n == 0) return failAt(q);
      }
      buf.append(q, n);
      q += n;
    }
  }

  // A key and its colon, after white space.
  bool Key(std::string_view& out) {
    ws();
    if (p_ >= end_ || *p_ != '"') return false;
    if (!String(out)) return false;
    ws();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  // Nothing but white space remains.
  bool Finish() {
    ws();
    return p_ == end_;
  }

 private:
  bool failAt(const char* q) {
    p_ = q;
    return false;
  }
  const char* p_;
  const char* end_;
  std::string buf_;
};

// Reads the first value of the lexer's text into p, without recursion, so no depth of
// nesting can exhaust the stack. False on a fault of syntax.
bool drive(Lexer& lx, Pass& p) {
  using K = Lexer::Kind;
  std::string open;  // the closing bracket of each open container
  std::string_view sv;
  for (;;) {
    Scalar s;
    switch (lx.Next()) {
      case K::Object:
        p.Open(false);
        if (lx.Take('}')) {
          p.Close();
          break;
        }
        open.push_back('}');
        if (!lx.Key(sv)) return false;
        p.Key(sv);
        continue;
      case K::Array:
        p.Open(true);
        if (lx.Take(']')) {
          p.Close();
          break;
        }
        open.push_back(']');
        continue;
      case K::String:
        if (!lx.String(sv)) return false;
        s.kind = Scalar::String;
        s.s = sv;
        p.Value(s);
        break;
      case K::Null:
      case K::Bool:
        if (!lx.Literal(s)) return false;
        p.Value(s);
        break;
      case K::Number:
        if (!lx.Number(s)) return false;
        p.Value(s);
        break;
      case K::Bad: return false;
    }
    // A value is complete: close what it completes, or move to the next element.
    for (;;) {
      if (open.empty()) return true;
      if (lx.Take(open.back())) {
        open.pop_back();
        p.Close();
        continue;
      }
      if (!lx.Take(',')) return false;
      if (open.back() == '}') {
        if (!lx.Key(sv)) return false;
        p.Key(sv);
      }
      break;
    }
  }
}

// Where a first value went wrong: line and column (in characters), and what follows.
Error syntaxFault(std::string_view text, const char* at) {
  size_t off = static_cast<size_t>(at - text.data());
  std::string_view before = text.substr(0, off);
  size_t nl = before.rfind('\n');
  size_t line = 1 + static_cast<size_t>(std::count(before.begin(), before.end(), '\n'));
  size_t column = 1 + utf8::Count(nl == std::string_view::npos ? before : before.substr(nl + 1));
  if (off >= text.size()) {
    return Errorf("json: invalid document at line {}, column {}: unexpected end of input", line, column);
  }
  return Errorf("json: invalid document at line {}, column {}, at '{}'", line, column, Excerpt(text.substr(off)));
}

// The value of a key no field reads: the lexer checks it, nothing keeps it.
Error skipScalar(void*, const Scalar&) { return {}; }
Error skipOpen(Pass& p, void*, bool) {
  p.PushSkip({});
  return {};
}
constexpr Ops kSkip{&skipScalar, &skipOpen};

}  // namespace

const char* Scalar::TypeName() const {
  switch (kind) {
    case Null: return "null";
    case Bool: return "boolean";
    case String: return "string";
    default: return "number";
  }
}

Error TypeError(std::string_view want, std::string_view got) {
  return Errorf("json: cannot read {} as {}", got, want);
}

Error IntFrom(const Scalar& s, int64_t& v) {
  switch (s.kind) {
    case Scalar::Uint:
      if (s.u > static_cast<uint64_t>(INT64_MAX)) return Errorf("json: number {} overflows an integer", s.u);
      v = static_cast<int64_t>(s.u);
      return {};
    case Scalar::Int: v = s.i; return {};
    default:
      if (std::trunc(s.d) != s.d || s.d < -9.2e18 || s.d > 9.2e18) {
        return Errorf("json: cannot read number {} as an integer", s.d);
      }
      v = static_cast<int64_t>(s.d);
      return {};
  }
}

Error Pass::Run(std::string_view text, Sink root, bool whole) {
  // The frames' storage stays with the thread, so a text costs no allocation for it.
  thread_local std::vector<Frame> stack;
  thread_local std::vector<Fault> faults;
  stack.clear();
  faults.clear();
  Error err;
  {
    Pass p(root, stack, faults);
    Lexer lx(text);
    if (!drive(lx, p) || (whole && !lx.Finish())) {
      err = whole ? New("json: invalid document") : syntaxFault(text, lx.at());
    } else {
      err = p.result();
    }
  }
  stack.clear();
  faults.clear();
  if (stack.capacity() > 1024) std::vector<Frame>().swap(stack);  // after a deeply nested value
  return err;
}

Pass::Pass(Sink root, std::vector<Frame>& stack, std::vector<Fault>& faults)
    : stack_(stack), faults_(faults), next_(root) {
  stack_.push_back(Frame{.kind = Frame::Kind::Root});
}

// The place for a value beginning now: a new item in an array, else the one its key chose.
Sink Pass::slot(Frame& f) {
  switch (f.kind) {
    case Frame::Kind::Seq: {
      const auto& t = *static_cast<const SeqTable*>(f.table);
      return {t.append(f.at), t.ops};
    }
    case Frame::Kind::Array: return {&static_cast<nlohmann::json*>(f.at)->emplace_back(), &kOps<nlohmann::json>};
    default: return next_;
  }
}

void Pass::Value(const Scalar& s) {
  Frame& f = stack_.back();
  if (f.kind == Frame::Kind::Skip) return;
  Sink k = slot(f);
  done(k.ops->scalar(k.at, s));
}

void Pass::Open(bool array) {
  Frame& f = stack_.back();
  if (f.kind == Frame::Kind::Skip) {
    ++f.n;
    return;
  }
  Sink k = slot(f);
  if (Error e = k.ops->open(*this, k.at, array)) PushSkip(std::move(e));
}

void Pass::Close() {
  Frame& f = stack_.back();
  Error e;
  switch (f.kind) {
    case Frame::Kind::Skip:
      if (f.n > 1) {
        --f.n;
        return;
      }
      e = std::move(f.err);
      break;
    case Frame::Kind::Record:
    case Frame::Kind::Map: {
      // The fault Read would meet first: the earliest field of the table, the least key.
      const Fault* first = nullptr;
      for (size_t i = f.faults; i < faults_.size(); ++i) {
        const Fault& x = faults_[i];
        if (!first || (f.kind == Frame::Kind::Record ? x.field < first->field : x.key < first->key)) first = &x;
      }
      if (first && f.kind == Frame::Kind::Record) {
        e = Wrap(first->err, "{}: {}", static_cast<const RecordTable*>(f.table)->fields[first->field].key);
      } else if (first) {
        e = first->err;
      }
      faults_.resize(f.faults);
      break;
    }
    case Frame::Kind::Seq: e = std::move(f.err); break;
    default: break;
  }
  stack_.pop_back();
  done(std::move(e));
}

// A value is complete: its fault, if any, goes to what holds it.
void Pass::done(Error e) {
  if (!e) return;
  Frame& f = stack_.back();
  switch (f.kind) {
    case Frame::Kind::Root: root_ = std::move(e); break;
    case Frame::Kind::Record:
      if (f.cur != kNone) faults_.push_back({.field = f.cur, .key = {}, .err = std::move(e)});
      break;
    case Frame::Kind::Map: faults_.push_back({.field = 0, .key = *f.key, .err = std::move(e)}); break;
    case Frame::Kind::Seq:
      if (!f.err) f.err = std::move(e);
      break;
    default: break;  // generic values and skipped ones take whatever they hold
  }
}

void Pass::repeated(std::string_view key) {
  if (!repeat_) repeat_ = Errorf("json: key \"{}\" given more than once", Excerpt(key));
}

void Pass::Key(std::string_view k) {
  Frame& f = stack_.back();
  // A key given again whose earlier value did not read: the later value replaces the fault.
  auto again = [&](auto same) {
    for (size_t i = f.faults; i < faults_.size(); ++i) {
      if (same(faults_[i])) {
        repeated(k);
        faults_.erase(faults_.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  };
  switch (f.kind) {
    case Frame::Kind::Record: {
      const auto& t = *static_cast<const RecordTable*>(f.table);
      // Documents we wrote list their keys in table order, so the search starts after the
      // last match and usually ends at once.
      size_t n = t.size;
      size_t found = n;
      for (size_t j = 0; j < n; ++j) {
        size_t i = f.hint + j < n ? f.hint + j : f.hint + j - n;
        if (!(t.fields[i].flags & kNever) && t.fields[i].key == k) {
          found = i;
          break;
        }
      }
      if (found == n) {
        f.cur = kNone;
        next_ = {nullptr, &kSkip};
        return;
      }
      f.cur = static_cast<uint32_t>(found);
      f.hint = static_cast<uint32_t>(found + 1 < n ? found + 1 : 0);
      if (faults_.size() > f.faults) again([&](const Fault& x) { return x.field == found; });
      next_ = {t.fields[found].member(f.at), t.fields[found].ops};
      return;
    }
    case Frame::Kind::Map: {
      if (faults_.size() > f.faults) again([&](const Fault& x) { return x.key == k; });
      const auto& t = *static_cast<const MapTable*>(f.table);
      next_ = {t.entry(f.at, k, f.key), t.ops};
      return;
    }
    case Frame::Kind::Object:
      next_ = {&(*static_cast<nlohmann::json*>(f.at))[std::string(k)], &kOps<nlohmann::json>};
      return;
    default: return;
  }
}

void Pass::push(Frame f) {
  f.faults = static_cast<uint32_t>(faults_.size());
  stack_.push_back(std::move(f));
}
void Pass::PushRecord(void* at, const RecordTable& t) { push({.kind = Frame::Kind::Record, .at = at, .table = &t}); }
void Pass::PushSeq(void* at, const SeqTable& t) { push({.kind = Frame::Kind::Seq, .at = at, .table = &t}); }
void Pass::PushMap(void* at, const MapTable& t) { push({.kind = Frame::Kind::Map, .at = at, .table = &t}); }
void Pass::PushAny(nlohmann::json* at, bool array) {
  push({.kind = array ? Frame::Kind::Array : Frame::Kind::Object, .at = at});
}
void Pass::PushSkip(Error why) { push({.kind = Frame::Kind::Skip, .n = 1, .err = std::move(why)}); }

// A fault of a last value comes before a repeated key's.
Error Pass::result() { return root_ ? root_ : repeat_; }

}  // namespace detail
}  // namespace base::json
