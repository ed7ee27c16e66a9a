/*
 * Builds errors as chains of shared, constant nodes: wrapping puts a new node before the cause's
 * and leaves the cause unchanged. An error without a node means success, and wrapping it gives
 * success again.
 */
#include "support/error.h"

namespace ryn::support {

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr}));
}

Error Error::Wrap(std::string context, Error cause) {
  if (!cause) return Error();
  return Error(std::make_shared<const Node>(Node{std::move(context), cause.node_}));
}

Error Error::WrapAfter(Error cause, std::string detail) {
  if (!cause) return Error();
  return Error(std::make_shared<const Node>(Node{std::move(detail), cause.node_, true}));
}

std::string Error::Text() const {
  if (!node_) return "";
  if (!node_->cause) return node_->message;
  std::string cause = Error(node_->cause).Text();
  // Message "open" over cause "denied" reads "open: denied", or "denied: open" when made by
  // WrapAfter.
  return node_->cause_first ? cause + ": " + node_->message : node_->message + ": " + cause;
}

const std::string& Error::Message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::Cause() const { return node_ ? Error(node_->cause) : Error(); }

bool Error::Is(const Error& target) const {
  if (!target) return !*this;
  // Compares node addresses, so separate errors with equal text don't match.
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace ryn::support
