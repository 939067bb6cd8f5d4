#pragma once
// JSON for records and replies. Writing is ours, so the output follows the record rules:
// keys in field order, omitted-when-empty keys, null for a never-set List and [] for a set
// but empty one, "<", ">" and "&" as \u003c \u003e \u0026, invalid UTF-8 as U+FFFD, numbers
// in shortest round-trip form, and a non-finite number as an encoding error.
// Reading goes through nlohmann's parser; unknown keys are ignored, missing ones stay empty.
//
// A record type opts in with a field table found by argument-dependent lookup:
//   inline constexpr auto JsonFields(const Media*) {
//     using namespace base::json;
//     return std::tuple{Omit("path", &Media::Path), Field("cost", &Media::Cost), ...};
//   }

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace base {

// A list that knows whether it was ever set: a never-set List writes null, a set one
// writes its items ([] when empty). Both read back as empty to callers that iterate.
template <class T>
class List {
 public:
  using value_type = T;
  List() = default;
  List(std::initializer_list<T> il) : v_(il), set_(true) {}
  List(std::vector<T> v) : v_(std::move(v)), set_(true) {}  // NOLINT(google-explicit-constructor)
  static List Empty() {
    List l;
    l.set_ = true;
    return l;
  }

  bool IsSet() const { return set_; }
  void Reset() {
    v_.clear();
    set_ = false;
  }
  // Mutable access marks the list as set.
  std::vector<T>& Items() {
    set_ = true;
    return v_;
  }
  const std::vector<T>& Items() const { return v_; }

  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  const T& operator[](size_t i) const { return v_[i]; }
  T& operator[](size_t i) { return v_[i]; }
  typename std::vector<T>::const_iterator begin() const { return v_.begin(); }
  typename std::vector<T>::const_iterator end() const { return v_.end(); }
  typename std::vector<T>::iterator begin() { return v_.begin(); }
  typename std::vector<T>::iterator end() { return v_.end(); }
  const T& front() const { return v_.front(); }
  const T& back() const { return v_.back(); }
  void push_back(T x) {
    set_ = true;
    v_.push_back(std::move(x));
  }
  template <class... A>
  T& emplace_back(A&&... a) {
    set_ = true;
    return v_.emplace_back(std::forward<A>(a)...);
  }
  void clear() {
    set_ = true;
    v_.clear();
  }

  bool operator==(const List& o) const { return set_ == o.set_ && v_ == o.v_; }

 private:
  std::vector<T> v_;
  bool set_ = false;
};

namespace json {

enum : unsigned {
  kOmitEmpty = 1,  // left out for "", 0, false, an absent record, an empty list
  kNever = 2,      // never written to JSON nor read from it
};

template <class C, class M>
struct FieldDesc {
  std::string_view key;
  M C::*ptr;
  unsigned flags;
};

template <class C, class M>
constexpr FieldDesc<C, M> Field(std::string_view key, M C::*ptr) {
  return {key, ptr, 0};
}
template <class C, class M>
constexpr FieldDesc<C, M> Omit(std::string_view key, M C::*ptr) {
  return {key, ptr, kOmitEmpty};
}
template <class C, class M>
constexpr FieldDesc<C, M> Never(M C::*ptr) {
  return {"", ptr, kNever};
}

template <class T>
concept Described = requires { JsonFields(static_cast<const T*>(nullptr)); };

// Streaming writer; commas and nesting are tracked for the caller.
class Writer {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v);  // a non-finite value records an encoding error
  void Bool(bool v);
  void Null();
  void Any(const nlohmann::json& v);  // a generic document, object keys in its own order
  void Raw(std::string_view encoded);  // an already encoded value

  const Error& err() const { return err_; }
  std::string& out() { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool afterKey_ = false;
  Error err_;
};

// Appends s as a JSON string literal with the escaping rules above.
void AppendQuoted(std::string& out, std::string_view s);
// Shortest round-trip text of a finite double; false for NaN and infinities.
bool AppendNumber(std::string& out, double v);

// ----- writing values -----
template <class T>
void Write(Writer& w, const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
void WriteFields(Writer& w, const T& rec) {
  w.BeginObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.flags & kNever) return;
              const auto& m = rec.*(f.ptr);
              if ((f.flags & kOmitEmpty) && IsEmpty(m)) return;
              w.Key(f.key);
              Write(w, m);
            }(),
            ...);
      },
      JsonFields(static_cast<const T*>(nullptr)));
  w.EndObject();
}

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsList : std::false_type {};
template <class T>
struct IsList<List<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
void Write(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.Any(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      Write(w, *v);
    } else {
      w.Null();
    }
  } else if constexpr (IsList<T>::value) {
    if (!v.IsSet()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& x : v) Write(w, x);
    w.EndArray();
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& x : v) Write(w, x);
    w.EndArray();
  } else if constexpr (IsStringMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, x] : v) {
      w.Key(k);
      Write(w, x);
    }
    w.EndObject();
  } else if constexpr (Described<T>) {
    WriteFields(w, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type");
  }
}

template <class T>
Result<std::string> Encode(const T& v) {
  Writer w;
  Write(w, v);
  if (w.err()) return Fail(w.err());
  return w.Take();
}

// ----- reading values -----
template <class T>
Error Read(const nlohmann::json& j, T& v);

Error TypeError(std::string_view want, const nlohmann::json& got);

template <class T>
Error ReadFields(const nlohmann::json& j, T& rec) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeError("object", j);
  Error err;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (err || (f.flags & kNever)) return;
              auto it = j.find(f.key);
              if (it == j.end()) return;
              if (Error e = Read(*it, rec.*(f.ptr))) err = Wrap(e, "{}: {}", f.key);
            }(),
            ...);
      },
      JsonFields(static_cast<const T*>(nullptr)));
  return err;
}

Error ReadInt(const nlohmann::json& j, int64_t& v);
Error ReadDouble(const nlohmann::json& j, double& v);

template <class T>
Error Read(const nlohmann::json& j, T& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    v = j;
    return {};
  } else if constexpr (IsList<T>::value) {
    if (j.is_null()) {
      v.Reset();
      return {};
    }
    if (!j.is_array()) return TypeError("array", j);
    auto& items = v.Items();
    items.clear();
    items.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) TRY(Read(j[i], items[i]));
    return {};
  } else if constexpr (IsVector<T>::value) {
    v.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return TypeError("array", j);
    v.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) TRY(Read(j[i], v[i]));
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      v.reset();
      return {};
    }
    typename T::value_type x{};
    TRY(Read(j, x));
    v = std::move(x);
    return {};
  } else if constexpr (IsStringMap<T>::value) {
    v.clear();
    if (j.is_null()) return {};
    if (!j.is_object()) return TypeError("object", j);
    for (auto it = j.begin(); it != j.end(); ++it) TRY(Read(it.value(), v[it.key()]));
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_null()) return {};
    if (!j.is_string()) return TypeError("string", j);
    v = j.get_ref<const std::string&>();
    return {};
  } else if constexpr (std::is_same_v<T, bool>) {
    if (j.is_null()) return {};
    if (!j.is_boolean()) return TypeError("boolean", j);
    v = j.get<bool>();
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    if (j.is_null()) return {};
    int64_t x = 0;
    TRY(ReadInt(j, x));
    v = static_cast<T>(x);
    return {};
  } else if constexpr (std::is_floating_point_v<T>) {
    if (j.is_null()) return {};
    double x = 0;
    TRY(ReadDouble(j, x));
    v = static_cast<T>(x);
    return {};
  } else if constexpr (Described<T>) {
    return ReadFields(j, v);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

// Parses text into a generic document; never throws.
Result<nlohmann::json> Parse(std::string_view text);

template <class T>
Error DecodeInto(std::string_view text, T& v) {
  auto j = TRY(Parse(text));
  return Read(j, v);
}

template <class T>
Result<T> Decode(std::string_view text) {
  T v{};
  TRY(DecodeInto(text, v));
  return v;
}

}  // namespace json
}  // namespace base
