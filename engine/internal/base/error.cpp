#include "base/error.h"

namespace base {

Error::Error(const ErrorId& id)
    : n_(std::make_shared<const Node>(Node{std::string(id.Message()), nullptr, &id, {}})) {}

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr, {}}));
}

Error Error::Wrapped(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause.n_), nullptr, {}}));
}

const std::string& Error::Message() const {
  static const std::string empty;
  return n_ ? n_->message : empty;
}

bool Error::Is(const Error& target) const {
  if (!target.n_) return false;
  // A bare shared error stands for its id, so a copy of it matches like the id itself.
  if (target.n_->id && !target.n_->cause) return Is(*target.n_->id);
  for (const Node* n = n_.get(); n; n = n->cause.get()) {
    if (n == target.n_.get()) return true;
  }
  return false;
}

bool Error::Is(const ErrorId& target) const {
  for (const Node* n = n_.get(); n; n = n->cause.get()) {
    if (n->id == &target) return true;
  }
  return false;
}

}  // namespace base
