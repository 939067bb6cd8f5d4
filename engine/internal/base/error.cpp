#include "base/error.h"

namespace base {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, {}}));
}

Error Error::Wrapped(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause.n_), {}}));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return n_ ? n_->message : empty;
}

bool Error::Is(const Error& target) const {
  if (!target.n_) return !n_;
  for (const Node* n = n_.get(); n; n = n->cause.get()) {
    if (n == target.n_.get()) return true;
  }
  return false;
}

}  // namespace base
