#pragma once
// JSON for records and replies. Writing is ours, so the output follows the record rules:
// keys in field order, omitted-when-empty keys, null for a never-set List and [] for a set
// but empty one, "<", ">" and "&" as \u003c \u003e \u0026, invalid UTF-8 as U+FFFD, numbers
// in shortest round-trip form, and a non-finite number as an encoding error.
// Reading streams straight from the text into the value, driven by the same field tables;
// unknown keys are skipped, missing ones stay empty. It accepts exactly what nlohmann's parser
// accepts, which also serves documents already parsed (Read) and names a failure exactly.
//
// A record type opts in with a field table found by argument-dependent lookup:
//   inline constexpr auto JsonFields(const Media*) {
//     using namespace base::json;
//     return std::tuple{Omit("path", &Media::Path), Field("cost", &Media::Cost), ...};
//   }

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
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

// ----- reading straight from the text -----
// A pull reader over one JSON text with nlohmann's grammar: strict numbers, strings of
// well-formed UTF-8 without raw control characters, escapes with paired surrogates, an
// optional leading byte-order mark. Any fault, of syntax or of type, only marks it failed:
// the caller then asks the document reader for the exact error.
class Reader {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Object, Array, Bad };
  struct Num {
    enum : uint8_t { Int, Uint, Float } kind = Int;
    int64_t i = 0;
    uint64_t u = 0;
    double d = 0;
  };

  explicit Reader(std::string_view text);

  Kind Peek();  // the kind of the next value, after white space
  bool Null();
  bool Bool(bool& v);
  bool Number(Num& n);
  bool String(std::string& out);
  // Objects: BeginObject, then NextKey until it returns false (at the closing brace, or on
  // a fault: check Failed). The key stays valid until the next call on the reader.
  bool BeginObject();
  bool NextKey(bool& first, std::string_view& key);
  bool BeginArray();
  bool NextItem(bool& first);
  bool Skip();                       // any value, checked
  bool Span(std::string_view& out);  // any value, checked, as its text
  bool Finish();                     // nothing but white space remains
  bool Fail() {
    failed_ = true;
    return false;
  }
  bool Failed() const { return failed_; }

 private:
  void ws();
  bool open(char c);
  bool next(char close, bool& first);
  bool lit(std::string_view word);
  bool str(std::string_view& view, std::string& buf);
  bool key(std::string_view& out);
  bool scalar();
  const char* p_;
  const char* end_;
  bool failed_ = false;
  std::string keyBuf_;
};

template <class T>
bool Pull(Reader& r, T& v);

template <class T>
struct PullEntry {
  std::string_view key;
  unsigned flags;
  bool (*pull)(Reader&, T&);
};

template <class T, size_t I>
bool PullField(Reader& r, T& rec) {
  constexpr auto f = std::get<I>(JsonFields(static_cast<const T*>(nullptr)));
  return Pull(r, rec.*(f.ptr));
}

// A record's field table as an array the reader can search at run time.
template <class T>
struct PullTable {
  static constexpr auto kFields = JsonFields(static_cast<const T*>(nullptr));
  static constexpr size_t kSize = std::tuple_size_v<std::remove_const_t<decltype(kFields)>>;
  static constexpr std::array<PullEntry<T>, kSize> kEntries = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<PullEntry<T>, kSize>{
        PullEntry<T>{std::get<I>(kFields).key, std::get<I>(kFields).flags, &PullField<T, I>}...};
  }(std::make_index_sequence<kSize>{});
};

template <class T>
bool PullFields(Reader& r, T& rec) {
  switch (r.Peek()) {
    case Reader::Kind::Null: return r.Null();
    case Reader::Kind::Object: break;
    default: return r.Fail();
  }
  r.BeginObject();
  const auto& table = PullTable<T>::kEntries;
  constexpr size_t n = PullTable<T>::kSize;
  size_t cursor = 0;
  bool first = true;
  std::string_view key;
  while (r.NextKey(first, key)) {
    // Documents we wrote list their keys in table order, so the search starts after the
    // last match and usually ends at once.
    size_t found = n;
    for (size_t k = 0; k < n; ++k) {
      size_t i = cursor + k < n ? cursor + k : cursor + k - n;
      if (!(table[i].flags & kNever) && table[i].key == key) {
        found = i;
        break;
      }
    }
    if (found == n) {
      if (!r.Skip()) return false;
      continue;
    }
    cursor = found + 1;
    if (!table[found].pull(r, rec)) return false;
  }
  return !r.Failed();
}

bool PullInt(Reader& r, int64_t& v);

template <class T>
bool Pull(Reader& r, T& v) {
  using K = Reader::Kind;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    std::string_view span;
    if (!r.Span(span)) return false;
    v = nlohmann::json::parse(span.begin(), span.end(), nullptr, false);
    return !v.is_discarded() || r.Fail();
  } else if constexpr (IsList<T>::value || IsVector<T>::value) {
    if constexpr (IsVector<T>::value) v.clear();
    K k = r.Peek();
    if (k == K::Null) {
      if constexpr (IsList<T>::value) v.Reset();
      return r.Null();
    }
    if (k != K::Array) return r.Fail();
    auto& items = [&]() -> auto& {
      if constexpr (IsList<T>::value) {
        return v.Items();
      } else {
        return v;
      }
    }();
    items.clear();
    r.BeginArray();
    bool first = true;
    while (r.NextItem(first)) {
      if (!Pull(r, items.emplace_back())) return false;
    }
    return !r.Failed();
  } else if constexpr (IsOptional<T>::value) {
    if (r.Peek() == K::Null) {
      v.reset();
      return r.Null();
    }
    return Pull(r, v.emplace());
  } else if constexpr (IsStringMap<T>::value) {
    v.clear();
    K k = r.Peek();
    if (k == K::Null) return r.Null();
    if (k != K::Object) return r.Fail();
    r.BeginObject();
    bool first = true;
    std::string_view key;
    while (r.NextKey(first, key)) {
      std::string name(key);
      typename T::mapped_type x{};
      if (!Pull(r, x)) return false;
      v.insert_or_assign(std::move(name), std::move(x));
    }
    return !r.Failed();
  } else if constexpr (Described<T>) {
    return PullFields(r, v);
  } else {
    // Scalars: null leaves the value as it was.
    K k = r.Peek();
    if (k == K::Null) return r.Null();
    if constexpr (std::is_same_v<T, std::string>) {
      return k == K::String ? r.String(v) : r.Fail();
    } else if constexpr (std::is_same_v<T, bool>) {
      return k == K::Bool ? r.Bool(v) : r.Fail();
    } else if constexpr (std::is_integral_v<T>) {
      int64_t x = 0;
      if (!PullInt(r, x)) return false;
      v = static_cast<T>(x);
      return true;
    } else if constexpr (std::is_floating_point_v<T>) {
      Reader::Num n;
      if (k != K::Number || !r.Number(n)) return r.Fail();
      v = static_cast<T>(n.kind == Reader::Num::Int ? static_cast<double>(n.i)
                         : n.kind == Reader::Num::Uint ? static_cast<double>(n.u)
                                                       : n.d);
      return true;
    } else {
      static_assert(sizeof(T) == 0, "no JSON reader for this type");
    }
  }
}

template <class T>
Error DecodeInto(std::string_view text, T& v) {
  Reader r(text);
  if (Pull(r, v) && r.Finish()) return {};
  // The fast pass only knows that it failed; the document reader names the fault.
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
