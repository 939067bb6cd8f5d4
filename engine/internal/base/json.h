#pragma once
// JSON for records and replies. Writing is ours, so the output follows the record rules:
// keys in field order, omitted-when-empty keys, null for a never-set List and [] for a set
// but empty one, "<", ">" and "&" as \u003c \u003e \u0026, invalid UTF-8 as U+FFFD, numbers
// in shortest round-trip form, and a non-finite number as an encoding error.
// Reading goes straight from the text into the value in one pass, driven by the same field
// tables; unknown keys are skipped, missing ones stay empty. Documents already parsed (by
// nlohmann's parser, whose grammar the text reader shares) are read by Read, with the same
// rules and the same faults.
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
// One pass over the text drives the field tables: no document is built and nothing is read
// twice. The grammar is nlohmann's (strict numbers, strings of well-formed UTF-8 without raw
// control characters, escapes with paired surrogates, an optional leading byte-order mark),
// so it takes for JSON exactly the texts Parse accepts. Values follow the text: unknown keys are
// skipped, null and missing keys leave a value as it was, a list or map is replaced by what
// the text holds. A fault of a value is the one Read names on the parsed document, found in
// the same order: the first field in table order whose value does not read, the first list
// item, the first map key. A key given more than once in an object has each value read in
// turn, so the last one wins; when an earlier one does not read, the text is refused with
// "json: key "<key>" given more than once" (unless a last value has a fault of its own).

// The first few dozen characters of a piece of input, with "…" when more followed: what a
// fault may quote of the text.
std::string Excerpt(std::string_view input);

namespace detail {

// A value that is not a container.
struct Scalar {
  enum Kind : uint8_t { Null, Bool, Int, Uint, Float, String } kind = Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s{};  // valid until the reader moves on
  const char* TypeName() const;
  bool IsNumber() const { return kind == Int || kind == Uint || kind == Float; }
};

class Pass;

// What a value of one type makes of each event that can begin it.
struct Ops {
  Error (*scalar)(void* at, const Scalar& s);
  // An object or array begins: push the frame that reads it, or say why it cannot.
  Error (*open)(Pass& p, void* at, bool array);
};

// Where the next value goes.
struct Sink {
  void* at;
  const Ops* ops;
};

struct FieldEntry {
  std::string_view key;
  unsigned flags;
  void* (*member)(void* rec);
  const Ops* ops;
};
struct RecordTable {
  const FieldEntry* fields;
  size_t size;
};
struct SeqTable {
  void* (*append)(void* items);  // a new last item
  const Ops* ops;
};
struct MapTable {
  // The key's entry, emptied, and the key as the map holds it.
  void* (*entry)(void* map, std::string_view key, const std::string*& held);
  const Ops* ops;
};

// The events of one value, in text order, filling it through its frames.
class Pass {
 public:
  // Reads text into root. whole: the text is one value and nothing else, and a syntax
  // fault reads "json: invalid document"; otherwise only the first value is read and the
  // fault says where the text went wrong, quoting an excerpt from there.
  static Error Run(std::string_view text, Sink root, bool whole);

  void Value(const Scalar& s);
  void Open(bool array);
  void Close();
  void Key(std::string_view k);

  void PushRecord(void* at, const RecordTable& t);
  void PushSeq(void* at, const SeqTable& t);
  void PushMap(void* at, const MapTable& t);
  void PushAny(nlohmann::json* at, bool array);
  void PushSkip(Error why);

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  struct Frame {
    enum class Kind : uint8_t { Root, Record, Seq, Map, Object, Array, Skip } kind;
    uint32_t n = 0;       // Skip: the depth inside the value
    uint32_t cur = kNone; // Record: the field being read
    uint32_t hint = 0;    // Record: where the search for the next key starts
    uint32_t faults = 0;  // Record, Map: where its entries in faults_ begin
    void* at = nullptr;
    const void* table = nullptr;
    const std::string* key = nullptr;  // Map: the entry being read
    Error err{};                       // Seq: the first item's fault; Skip: the skipped value's
  };
  // A field or map entry of an open record or map whose last value does not read. Faults
  // are rare, so nothing is kept for the values that read.
  struct Fault {
    uint32_t field;   // Record
    std::string key;  // Map
    Error err;
  };
  Pass(Sink root, std::vector<Frame>& stack, std::vector<Fault>& faults);
  void push(Frame f);
  Sink slot(Frame& f);
  void done(Error e);
  void repeated(std::string_view key);
  Error result();

  std::vector<Frame>& stack_;
  std::vector<Fault>& faults_;
  Sink next_;
  Error root_, repeat_;
};

Error TypeError(std::string_view want, std::string_view got);
Error IntFrom(const Scalar& s, int64_t& v);  // s is a number

template <class T>
Error ScalarInto(void* at, const Scalar& s);
template <class T>
Error OpenInto(Pass& p, void* at, bool array);
template <class T>
inline constexpr Ops kOps{&ScalarInto<T>, &OpenInto<T>};

template <class F>
struct MemberOf;
template <class C, class M>
struct MemberOf<FieldDesc<C, M>> {
  using type = M;
};

template <class T, size_t I>
void* Member(void* rec) {
  constexpr auto f = std::get<I>(JsonFields(static_cast<const T*>(nullptr)));
  return &(static_cast<T*>(rec)->*(f.ptr));
}

template <class T>
struct RecordOf {
  static constexpr auto kFields = JsonFields(static_cast<const T*>(nullptr));
  static constexpr size_t kSize = std::tuple_size_v<std::remove_const_t<decltype(kFields)>>;
  template <size_t I>
  using M = typename MemberOf<std::remove_cvref_t<decltype(std::get<I>(kFields))>>::type;
  static constexpr std::array<FieldEntry, kSize> kEntries = []<size_t... I>(std::index_sequence<I...>) {
    return std::array<FieldEntry, kSize>{
        FieldEntry{std::get<I>(kFields).key, std::get<I>(kFields).flags, &Member<T, I>, &kOps<M<I>>}...};
  }(std::make_index_sequence<kSize>{});
  static constexpr RecordTable kTable{kEntries.data(), kSize};
};

template <class E>
void* AppendTo(void* items) {
  return &static_cast<std::vector<E>*>(items)->emplace_back();
}
template <class E>
inline constexpr SeqTable kSeq{&AppendTo<E>, &kOps<E>};

template <class X>
void* EntryOf(void* map, std::string_view key, const std::string*& held) {
  auto& m = *static_cast<std::map<std::string, X>*>(map);
  auto it = m.insert_or_assign(std::string(key), X{}).first;
  held = &it->first;
  return &it->second;
}
template <class X>
inline constexpr MapTable kMap{&EntryOf<X>, &kOps<X>};

template <class T>
constexpr std::string_view ScalarName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "number";
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

template <class T>
Error ScalarInto(void* at, const Scalar& s) {
  T& v = *static_cast<T*>(at);
  using K = Scalar::Kind;
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    switch (s.kind) {
      case K::Null: v = nullptr; break;
      case K::Bool: v = s.b; break;
      case K::Int: v = s.i; break;
      case K::Uint: v = s.u; break;
      case K::Float: v = s.d; break;
      case K::String: v = std::string(s.s); break;
    }
    return {};
  } else if constexpr (IsList<T>::value || IsVector<T>::value) {
    if constexpr (IsVector<T>::value) v.clear();
    if (s.kind != K::Null) return TypeError("array", s.TypeName());
    if constexpr (IsList<T>::value) v.Reset();
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (s.kind == K::Null) {
      v.reset();
      return {};
    }
    return ScalarInto<typename T::value_type>(&v.emplace(), s);
  } else if constexpr (IsStringMap<T>::value) {
    v.clear();
    return s.kind == K::Null ? Error{} : TypeError("object", s.TypeName());
  } else if constexpr (Described<T>) {
    return s.kind == K::Null ? Error{} : TypeError("object", s.TypeName());
  } else {
    if (s.kind == K::Null) return {};
    if constexpr (std::is_same_v<T, std::string>) {
      if (s.kind != K::String) return TypeError("string", s.TypeName());
      v.assign(s.s);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (s.kind != K::Bool) return TypeError("boolean", s.TypeName());
      v = s.b;
    } else if constexpr (std::is_integral_v<T>) {
      if (!s.IsNumber()) return TypeError("integer", s.TypeName());
      int64_t x = 0;
      TRY(IntFrom(s, x));
      v = static_cast<T>(x);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!s.IsNumber()) return TypeError("number", s.TypeName());
      v = static_cast<T>(s.kind == K::Int ? static_cast<double>(s.i) : s.kind == K::Uint ? static_cast<double>(s.u) : s.d);
    } else {
      static_assert(sizeof(T) == 0, "no JSON reader for this type");
    }
    return {};
  }
}

template <class T>
Error OpenInto(Pass& p, void* at, bool array) {
  T& v = *static_cast<T*>(at);
  std::string_view got = array ? "array" : "object";
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    v = array ? nlohmann::json::array() : nlohmann::json::object();
    p.PushAny(&v, array);
  } else if constexpr (IsList<T>::value || IsVector<T>::value) {
    if constexpr (IsVector<T>::value) v.clear();
    if (!array) return TypeError("array", got);
    auto& items = [&]() -> auto& {
      if constexpr (IsList<T>::value) {
        return v.Items();
      } else {
        return v;
      }
    }();
    items.clear();
    p.PushSeq(&items, kSeq<typename T::value_type>);
  } else if constexpr (IsOptional<T>::value) {
    return OpenInto<typename T::value_type>(p, &v.emplace(), array);
  } else if constexpr (IsStringMap<T>::value) {
    v.clear();
    if (array) return TypeError("object", got);
    p.PushMap(&v, kMap<typename T::mapped_type>);
  } else if constexpr (Described<T>) {
    if (array) return TypeError("object", got);
    p.PushRecord(&v, RecordOf<T>::kTable);
  } else {
    return TypeError(ScalarName<T>(), got);
  }
  return {};
}

}  // namespace detail

// Decodes text, one JSON value and nothing else, into v.
template <class T>
Error DecodeInto(std::string_view text, T& v) {
  return detail::Pass::Run(text, {&v, &detail::kOps<T>}, true);
}

// Decodes the first JSON value of text into v; what follows it is not read. A syntax fault
// says where it is and quotes at most an excerpt of the text from there.
template <class T>
Error DecodeFirst(std::string_view text, T& v) {
  return detail::Pass::Run(text, {&v, &detail::kOps<T>}, false);
}

template <class T>
Result<T> Decode(std::string_view text) {
  T v{};
  TRY(DecodeInto(text, v));
  return v;
}

}  // namespace json
}  // namespace base
