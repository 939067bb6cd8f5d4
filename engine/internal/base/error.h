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

class [[nodiscard]] Error {
 public:
  Error() = default;
  // Lets TRY hand an error to a function returning Error.
  Error(std::unexpected<Error> u) : Error(std::move(u).error()) {}  // NOLINT(google-explicit-constructor)

  // A new error with its own identity; keep shared ones in a const and compare with Is().
  static Error New(std::string message);
  // A new error carrying a typed payload that As<T>() can find through wraps.
  template <class T>
  static Error WithPayload(std::string message, T payload) {
    return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, std::any(std::move(payload))}));
  }
  // Wraps cause under a new message; identity of the cause is kept.
  static Error Wrapped(std::string message, Error cause);

  explicit operator bool() const { return n_ != nullptr; }  // true when this is a failure
  bool ok() const { return n_ == nullptr; }
  const std::string& Message() const;
  const std::string& what() const { return Message(); }
  Error Cause() const { return n_ ? Error(n_->cause) : Error(); }

  // True when this error, or any error it wraps, is target.
  bool Is(const Error& target) const;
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
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : n_(std::move(n)) {}
  std::shared_ptr<const Node> n_;
};

template <class T>
using Result = std::expected<T, Error>;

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

inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

namespace detail {
inline bool Failed(const Error& e) { return static_cast<bool>(e); }
template <class T>
bool Failed(const std::expected<T, Error>& r) { return !r.has_value(); }
inline std::unexpected<Error> Take(Error&& e) { return std::unexpected(std::move(e)); }
template <class T>
std::unexpected<Error> Take(std::expected<T, Error>&& r) { return std::unexpected(std::move(r).error()); }
inline void Unwrap(Error&&) {}
inline void Unwrap(std::expected<void, Error>&&) {}
template <class T>
T Unwrap(std::expected<T, Error>&& r) { return std::move(*r); }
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
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Message()) : std::string_view("<nil>"), ctx);
  }
};
