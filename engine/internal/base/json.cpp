#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace base::json {

void AppendQuoted(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '<': case '>': case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out.append("\\u00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    utf8::Rune r = utf8::DecodeRune(s.substr(i));
    if (r.r == utf8::kReplacement && r.size == 1) {
      out.append("\\ufffd");
    } else if (r.r == 0x2028 || r.r == 0x2029) {
      // Kept out of raw form so the output is also safe inside a script tag.
      out.append(r.r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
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
  if (j.is_number_integer()) {
    v = j.get<int64_t>();
    return {};
  }
  if (j.is_number_unsigned()) {
    uint64_t u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return Errorf("json: number {} overflows an integer", u);
    v = static_cast<int64_t>(u);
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
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Fail(New("json: invalid document"));
  return j;
}

}  // namespace base::json
