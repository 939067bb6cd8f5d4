#pragma once
// Lenient reading of model replies. Language models write numbers as text and lists as
// sentences, so the Flex types accept any JSON value and never fail; plain text fields stay
// strict. Member names match exactly or, failing that, without regard to ASCII letter case.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json.h"
#include "base/utf8.h"

namespace script {

// A whole number from any JSON value: numbers and numeric text drop their fraction toward
// zero, other text gives its first run of digits, anything else 0. Huge values clamp.
struct FlexInt {
  int64_t Value = 0;
  FlexInt() = default;
  FlexInt(int64_t v) : Value(v) {}  // NOLINT(google-explicit-constructor)
  operator int64_t() const { return Value; }  // NOLINT(google-explicit-constructor)
  void ReadFrom(const nlohmann::json& j);
};

// true for true, 1, "yes", "是" (any letter case, quoted or not); false for anything else.
struct FlexBool {
  bool Value = false;
  FlexBool() = default;
  FlexBool(bool v) : Value(v) {}  // NOLINT(google-explicit-constructor)
  operator bool() const { return Value; }  // NOLINT(google-explicit-constructor)
  void ReadFrom(const nlohmann::json& j);
};

// A string's own text; any other value its JSON text; null the empty text.
struct FlexString : std::string {
  using std::string::string;
  FlexString() = default;
  FlexString(std::string s) : std::string(std::move(s)) {}  // NOLINT(google-explicit-constructor)
  FlexString(std::string_view s) : std::string(s) {}        // NOLINT(google-explicit-constructor)
  void ReadFrom(const nlohmann::json& j);
};

// A list from a JSON list (null elements and blank entries dropped) or from a string split
// at "；;、,，" and line breaks; any other value gives an empty list.
struct FlexStrings : std::vector<std::string> {
  using std::vector<std::string>::vector;
  FlexStrings() = default;
  FlexStrings(std::vector<std::string> v) : std::vector<std::string>(std::move(v)) {}  // NOLINT
  void ReadFrom(const nlohmann::json& j);
};

// The list as a stored record list; an empty one stays unset (written as null).
base::List<std::string> ToList(const std::vector<std::string>& v);

// Cuts the JSON value out of a model reply: drops a Markdown fence (also one whose opening
// line already holds the brace), then keeps the first "{" or "[" through its last closer.
std::string ExtractJSON(std::string_view text);

namespace detail {

template <class T>
concept Lenient = requires(T& t, const nlohmann::json& j) { t.ReadFrom(j); };

template <class T>
base::Error ReadReply(const nlohmann::json& j, T& v);

// The member for key: the exact name first, then the first name equal up to ASCII case.
const nlohmann::json* FindMember(const nlohmann::json& obj, std::string_view key);

template <class T>
base::Error ReadReplyFields(const nlohmann::json& j, T& rec) {
  if (j.is_null()) return {};
  if (!j.is_object()) return base::json::TypeError("object", j);
  base::Error err;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (err || (f.flags & base::json::kNever)) return;
              const nlohmann::json* m = FindMember(j, f.key);
              if (!m) return;
              if (base::Error e = ReadReply(*m, rec.*(f.ptr))) err = base::Wrap(e, "{}: {}", f.key);
            }(),
            ...);
      },
      JsonFields(static_cast<const T*>(nullptr)));
  return err;
}

template <class T>
base::Error ReadReply(const nlohmann::json& j, T& v) {
  if constexpr (Lenient<T>) {
    v.ReadFrom(j);
    return {};
  } else if constexpr (base::json::IsList<T>::value) {
    if (j.is_null()) {
      v.Reset();
      return {};
    }
    if (!j.is_array()) return base::json::TypeError("array", j);
    auto& items = v.Items();
    items.clear();
    items.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) TRY(ReadReply(j[i], items[i]));
    return {};
  } else if constexpr (base::json::IsVector<T>::value) {
    v.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return base::json::TypeError("array", j);
    v.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) TRY(ReadReply(j[i], v[i]));
    return {};
  } else if constexpr (base::json::IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    typename T::value_type x{};
    TRY(ReadReply(j, x));
    v = std::move(x);
    return {};
  } else if constexpr (base::json::Described<T>) {
    return ReadReplyFields(j, v);
  } else {
    return base::json::Read(j, v);
  }
}

}  // namespace detail

// ExtractJSON, then decoding into target; a failure reads "JSON 解析失败: <cause>".
template <class T>
base::Error Decode(std::string_view text, T& target) {
  auto doc = base::json::Parse(ExtractJSON(text));
  if (!doc) return base::Wrap(doc.error(), "JSON 解析失败: {}");
  return base::Wrap(detail::ReadReply(*doc, target), "JSON 解析失败: {}");
}

}  // namespace script
