/*
 * Errors are handles to shared nodes, and a node's causes form a tree that Is searches depth
 * first. Copies share their node, which is what makes comparison by identity work.
 */
#include "base/error.h"

namespace velmora {

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error Error::wrap(std::string text, std::vector<Error> causes) {
  Error e(std::move(text));
  // The cast is sound because the node was created non-const and e is still its sole owner.
  auto n = std::const_pointer_cast<Node>(e.node_);
  for (auto& c : causes)
    if (c) n->causes.push_back(std::move(c));
  return e;
}

const std::string& Error::text() const {
  // Static, so that the reference returned for an empty Error stays valid.
  static const std::string empty;
  return node_ ? node_->text : empty;
}

const std::vector<Error>& Error::causes() const {
  static const std::vector<Error> none;
  return node_ ? node_->causes : none;
}

bool Is(const Error& err, const Error& target) {
  if (!err || !target) return !err && !target;
  if (err.same(target)) return true;
  // The alias is compared by identity only; its own causes are not searched.
  if (err.node_->alias) {
    Error a = err.node_->alias();
    if (a && a.same(target)) return true;
  }
  for (const auto& c : err.node_->causes)
    if (Is(c, target)) return true;
  return false;
}

Error Join(const Error& a, const Error& b) {
  if (!a) return b;
  if (!b) return a;
  return Error::wrap(a.text() + "; " + b.text(), {a, b});
}

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

}  // namespace velmora
