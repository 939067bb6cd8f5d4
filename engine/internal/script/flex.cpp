#include "script/flex.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/num.h"
#include "script/tables.h"

namespace script {
namespace {

using base::utf8::TrimSpace;

// The value as its JSON text; strings are taken as their content, which is what the
// lenient readers look at once surrounding quotes are gone.
std::string rawText(const nlohmann::json& j) {
  // fmt, not "\"" + std::string: that form trips a false GCC 12 -Wrestrict warning.
  if (j.is_string()) return fmt::format("\"{}\"", j.get_ref<const std::string&>());
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Removes surrounding white space, then every surrounding double quote.
std::string unquoted(const nlohmann::json& j) {
  std::string raw = rawText(j);
  return std::string(base::utf8::Trim(TrimSpace(raw), U"\""));
}

// Whether s is a plain decimal number ([+-]digits[.digits][e[+-]digits], with digits on at
// least one side of the point); on success *out is its value, ±inf when it overflows.
bool parseDecimal(std::string_view s, double* out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t intStart = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  size_t intDigits = i - intStart;
  size_t fracDigits = 0;
  size_t fracStart = i;
  if (i < s.size() && s[i] == '.') {
    fracStart = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    fracDigits = i - fracStart;
  }
  if (intDigits + fracDigits == 0) return false;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) eneg = s[i++] == '-';
    size_t expStart = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (exp < 1000000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (i == expStart) return false;
    if (eneg) exp = -exp;
  }
  if (i != s.size()) return false;

  std::string_view body = s.substr(neg || s[0] == '+' ? 1 : 0);
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Decide between overflow and underflow from the decimal magnitude.
    int64_t mag = exp;
    size_t lead = intStart;
    while (lead < intStart + intDigits && s[lead] == '0') ++lead;
    if (lead < intStart + intDigits) {
      mag += static_cast<int64_t>(intStart + intDigits - lead);
    } else {
      size_t z = fracStart;
      while (z < fracStart + fracDigits && s[z] == '0') ++z;
      mag -= static_cast<int64_t>(z - fracStart);
    }
    v = mag > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc()) {
    return false;
  }
  *out = neg ? -v : v;
  return true;
}

// The shortest decimal text of a JSON number.
std::string numberText(const nlohmann::json& j) {
  if (j.is_number_integer()) return std::to_string(j.get<int64_t>());
  if (j.is_number_unsigned()) return std::to_string(j.get<uint64_t>());
  std::string out;
  if (!base::json::AppendNumber(out, j.get<double>())) return j.dump();
  return out;
}

}  // namespace

void FlexInt::ReadFrom(const nlohmann::json& j) {
  Value = 0;
  if (j.is_null()) return;
  std::string s = unquoted(j);
  if (s.empty() || s == "null") return;
  double d = 0;
  if (parseDecimal(s, &d)) {
    Value = base::TruncToInt64(d);
    return;
  }
  re2::StringPiece m;
  if (tables().number.Match(s, 0, s.size(), RE2::UNANCHORED, &m, 1)) {
    double v = 0;
    if (parseDecimal(std::string_view(m.data(), m.size()), &v)) Value = base::TruncToInt64(v);
  }
}

void FlexBool::ReadFrom(const nlohmann::json& j) {
  std::string s = base::utf8::ToLowerASCII(unquoted(j));
  Value = s == "true" || s == "1" || s == "yes" || s == "是";
}

void FlexString::ReadFrom(const nlohmann::json& j) {
  if (j.is_null()) {
    clear();
  } else if (j.is_string()) {
    assign(j.get<std::string>());
  } else {
    std::string raw = rawText(j);
    assign(TrimSpace(raw));
  }
}

void FlexStrings::ReadFrom(const nlohmann::json& j) {
  clear();
  if (j.is_array()) {
    for (const auto& el : j) {
      if (el.is_null()) continue;
      std::string text;
      if (el.is_string()) {
        text = el.get<std::string>();
      } else if (el.is_number()) {
        text = numberText(el);
      } else if (el.is_boolean()) {
        text = el.get<bool>() ? "true" : "false";
      } else {
        text = rawText(el);  // nested objects and lists: their JSON text
      }
      std::string_view t = TrimSpace(text);
      if (!t.empty()) emplace_back(t);
    }
    return;
  }
  if (!j.is_string()) return;
  const std::string& s = j.get_ref<const std::string&>();
  const RE2& sep = tables().listSep;
  size_t start = 0;
  while (true) {
    re2::StringPiece m;
    size_t end = s.size();
    size_t next = std::string::npos;
    if (sep.Match(s, start, s.size(), RE2::UNANCHORED, &m, 1)) {
      end = static_cast<size_t>(m.data() - s.data());
      next = end + m.size();
    }
    std::string_view piece = TrimSpace(std::string_view(s).substr(start, end - start));
    if (!piece.empty()) emplace_back(piece);
    if (next == std::string::npos) break;
    start = next;
  }
}

base::List<std::string> ToList(const std::vector<std::string>& v) {
  if (v.empty()) return {};
  return base::List<std::string>(v);
}

std::string ExtractJSON(std::string_view text) {
  std::string_view s = TrimSpace(text);
  constexpr std::string_view fence = "```";
  if (size_t f = s.find(fence); f != std::string_view::npos) {
    s = s.substr(f + fence.size());
    if (size_t nl = s.find('\n'); nl != std::string_view::npos) {
      // The fence line names a language ("json"); when it already holds the value's
      // opening brace or bracket it is part of the value and stays.
      std::string_view first = s.substr(0, nl);
      if (first.find_first_of("{[") == std::string_view::npos) s = s.substr(nl + 1);
    }
    if (size_t last = s.rfind(fence); last != std::string_view::npos) s = s.substr(0, last);
    s = TrimSpace(s);
  }
  size_t open = s.find_first_of("{[");
  if (open == std::string_view::npos) return std::string(s);
  char closer = s[open] == '[' ? ']' : '}';
  size_t close = s.rfind(closer);
  if (close != std::string_view::npos && close > open) return std::string(s.substr(open, close - open + 1));
  return std::string(s.substr(open));
}

namespace detail {

const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (base::utf8::EqualFoldASCII(i.key(), key)) return &i.value();
  }
  return nullptr;
}

}  // namespace detail
}  // namespace script
