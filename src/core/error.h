// Errors are values. An Error is either empty (success) or a chain of
// messages, each link optionally wrapping the error that caused it. Identity
// is by node: an Error created once and kept (a sentinel) is recognised
// through any number of wrappings with is().
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace hv {

class Error;

// Base of every error node. Typed errors (those that carry fields a caller
// inspects) derive from it and are found in a chain with Error::as<T>().
class ErrorBase {
 public:
  explicit ErrorBase(std::string message) : message_(std::move(message)) {}
  virtual ~ErrorBase() = default;
  ErrorBase(const ErrorBase&) = delete;
  ErrorBase& operator=(const ErrorBase&) = delete;

  const std::string& message() const noexcept { return message_; }

 private:
  friend class Error;
  std::string message_;
  std::shared_ptr<const ErrorBase> cause_;
};

class [[nodiscard]] Error {
 public:
  // The empty error: success.
  Error() noexcept = default;
  // A new error with its own identity. Keep one as a sentinel to compare
  // against with is().
  explicit Error(std::string message);

  // An error whose text is `message` and whose inspectable cause is `cause`.
  // The message is the whole text; wrap() builds the usual "prefix: cause".
  static Error WithCause(std::string message, const Error& cause);

  // A typed error node; T derives from ErrorBase.
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::make_shared<const T>(std::forward<Args>(args)...));
  }
  template <class T, class... Args>
  static Error MakeWithCause(const Error& cause, Args&&... args) {
    auto node = std::make_shared<T>(std::forward<Args>(args)...);
    node->cause_ = cause.node_;
    return Error(std::shared_ptr<const ErrorBase>(std::move(node)));
  }

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The whole text ("" for the empty error).
  const std::string& message() const noexcept;
  // The wrapped cause, or the empty error.
  Error cause() const;

  // True when this error or any error in its cause chain is `target`.
  bool Is(const Error& target) const noexcept;

  // The first node of type T in the chain, or nullptr.
  template <class T>
  const T* As() const noexcept {
    for (const ErrorBase* n = node_.get(); n != nullptr; n = n->cause_.get()) {
      if (auto* t = dynamic_cast<const T*>(n)) return t;
    }
    return nullptr;
  }

  // Same node (not merely same text).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  explicit Error(std::shared_ptr<const ErrorBase> node) : node_(std::move(node)) {}
  std::shared_ptr<const ErrorBase> node_;
};

// "prefix" + cause text, with cause kept inspectable: the Go "prefix%w" form.
// Wrap(err, "install: ") gives "install: <err>".
Error Wrap(const Error& cause, std::string_view prefix);

}  // namespace hv
