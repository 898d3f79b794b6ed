/*
 * Builds and walks chains of shared const nodes; wrapping puts a new node in front and shares the
 * cause's nodes instead of copying them.
 */
#include "core/error.h"

namespace hv {

namespace {
// message() returns a reference, so the empty error needs a string that outlives the call.
const std::string kEmpty;
}

Error::Error(std::string message) : node_(std::make_shared<const ErrorBase>(std::move(message))) {}

Error Error::WithCause(std::string message, const Error& cause) {
  // Non-const until its cause is set; after that it is shared only as const.
  auto node = std::make_shared<ErrorBase>(std::move(message));
  node->cause_ = cause.node_;
  return Error(std::shared_ptr<const ErrorBase>(std::move(node)));
}

const std::string& Error::message() const noexcept { return node_ ? node_->message_ : kEmpty; }

Error Error::cause() const { return node_ ? Error(node_->cause_) : Error(); }

bool Error::Is(const Error& target) const noexcept {
  // An empty target matches only an empty error, not the end of a chain.
  if (!target.node_) return !node_;
  for (const ErrorBase* n = node_.get(); n != nullptr; n = n->cause_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text(prefix);
  text += cause.message();
  return Error::WithCause(std::move(text), cause);
}

}  // namespace hv
