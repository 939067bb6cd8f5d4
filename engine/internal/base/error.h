#pragma once
// Errors as values. An Error is empty (success) or a chain of messages with causes.
// Wrapping adds context and keeps identity: Is() looks through every layer, so shared
// errors are compared by identity, never by their text.

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

// The identity of a shared error. Its address is the identity, and it needs no dynamic
// initialisation, so code running during static initialisation in any file can compare
// against it. Declare one as `extern const base::ErrorId ErrX;` and define it as
// `constexpr base::ErrorId ErrX{"text"};`. It converts to an Error where one is returned.
class ErrorId {
 public:
  constexpr explicit ErrorId(std::string_view message) : message_(message) {}
  ErrorId(const ErrorId&) = delete;  // a copy would be another identity
  ErrorId& operator=(const ErrorId&) = delete;
  constexpr std::string_view Message() const { return message_; }

 private:
  std::string_view message_;
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  // Lets TRY hand an error to a function returning Error.
  Error(std::unexpected<Error> u) : Error(std::move(u).error()) {}  // NOLINT(google-explicit-constructor)
  // The shared error id, as a value; it Is() id.
  Error(const ErrorId& id);  // NOLINT(google-explicit-constructor)

  // A new error with an identity of its own; shared ones are ErrorIds.
  static Error New(std::string message);
  // A new error carrying a typed payload that As<T>() can find through wraps.
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, std::any(std::move(payload))}));
  }
  // The same, wrapping cause, whose identity is kept.
  template <class T>
  static Error WithPayload(std::string message, T payload, Error cause) {
    return Error(
        std::make_shared<const Node>(Node{std::move(message), std::move(cause.n_), nullptr, std::any(std::move(payload))}));
  }
  // Wraps cause under a new message; identity of the cause is kept.
  static Error Wrapped(std::string message, Error cause);

  explicit operator bool() const { return n_ != nullptr; }  // true when this is a failure
  bool ok() const { return n_ == nullptr; }
  const std::string& Message() const;
  const std::string& what() const { return Message(); }

  // True when this error, or any error it wraps, is target. An empty target matches nothing.
  bool Is(const Error& target) const;
  bool Is(const ErrorId& target) const;
  template <class T>
  const T* As() const {
    for (const Node* n = n_.get(); n; n = n->cause.get()) {
      if (const T* p = std::any_cast<T>(&n->payload)) return p;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    const ErrorId* id;  // set when this layer is a shared error
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  std::shared_ptr<const Node> n_;
};

// std::expected that must not be dropped: a failure nobody looks at is a bug.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result() = default;
  Result(std::expected<T, Error> e) : std::expected<T, Error>(std::move(e)) {}  // NOLINT(google-explicit-constructor)
};

// A value together with an error, for operations that hand back what they tried
// (a store write returns the copy it attempted even when the write failed).
template <class T>
struct [[nodiscard]] Outcome {
  T value{};
  Error err;
};

inline Error New(std::string message) { return Error::New(std::move(message)); }

template <class... A>
Error Errorf(fmt::format_string<A...> f, A&&... args) {
  return Error::New(fmt::format(f, std::forward<A>(args)...));
}

// Wrap(err, "剧本：{}") or Wrap(err, "{}：{}", name): the cause's message fills the last
// placeholder. The result Is() everything err Is(). An empty err stays empty.
template <class... A>
Error Wrap(const Error& cause, fmt::format_string<A..., const std::string&> f, A&&... args) {
  if (!cause) return {};
  return Error::Wrapped(fmt::format(f, std::forward<A>(args)..., cause.Message()), cause);
}

inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
inline bool Is(const Error& err, const ErrorId& target) { return err.Is(target); }

inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

namespace detail {
inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool Failed(const Result<T>& r) { return !r.has_value(); }
inline std::unexpected<Error> Take(Error&& e) { return std::unexpected(std::move(e)); }
template <class T>
std::unexpected<Error> Take(Result<T>&& r) { return std::unexpected(std::move(r).error()); }
inline void Unwrap(Error&&) {}
inline void Unwrap(Result<void>&&) {}
template <class T>
T Unwrap(Result<T>&& r) { return std::move(*r); }
}  // namespace detail

}  // namespace base

// TRY(expr): expr is a Result<T> or an Error. On failure, returns the error from the
// enclosing function (which returns Result<U> or Error); otherwise yields the value.
#define TRY(...)                                                                   \
  ({                                                                               \
    auto _kr_try = (__VA_ARGS__);                                                  \
    if (::base::detail::Failed(_kr_try)) return ::base::detail::Take(std::move(_kr_try)); \
    ::base::detail::Unwrap(std::move(_kr_try));                                    \
  })

template <>
struct fmt::formatter<base::ErrorId> : fmt::formatter<std::string_view> {
  auto format(const base::ErrorId& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};
