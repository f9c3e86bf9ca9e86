// Error values: a text, the errors it wraps and an optional typed payload.
// An empty Error means success. Sentinels are compared by identity, never by
// text, through the whole chain of wrapped and joined errors.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

namespace velmora {

// [[nodiscard]]: an Error returned and not looked at is a failure lost.
class [[nodiscard]] Error {
 public:
  Error() = default;
  // A new error with this text and nothing wrapped.
  explicit Error(std::string text);

  // An error whose text is given and which wraps `causes` (tested by Is/As).
  static Error wrap(std::string text, std::vector<Error> causes);

  // An error carrying a typed value; As<T> finds it. The text is fixed at
  // creation. `matches` (optional) lets the value count as another error in
  // Is, like a 401 StatusError counting as ErrRejected.
  template <typename T>
  static Error typed(T value, std::string text, Error (*alias)(const T&) = nullptr);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }
  const std::string& text() const;
  const std::vector<Error>& causes() const;

  // Identity: two copies of one error are the same error.
  bool same(const Error& other) const { return node_ == other.node_; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> causes;
    std::shared_ptr<const void> payload;
    std::type_index type = typeid(void);
    std::function<Error()> alias;
  };
  std::shared_ptr<const Node> node_;

  friend bool Is(const Error& err, const Error& target);
  template <typename T>
  friend const T* As(const Error& err);
};

// True when `target` is `err` or anything it wraps or joins.
bool Is(const Error& err, const Error& target);

// The first typed value of type T in the chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (err.node_->type == typeid(T)) return static_cast<const T*>(err.node_->payload.get());
  for (const auto& c : err.node_->causes)
    if (const T* p = As<T>(c)) return p;
  return nullptr;
}

// Two independent errors joined as "a; b"; either may be empty.
Error Join(const Error& a, const Error& b);

// Values that may fail.
template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The two errors a Context reports.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

template <typename T>
Error Error::typed(T value, std::string text, Error (*alias)(const T&)) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  auto p = std::make_shared<const T>(std::move(value));
  if (alias) n->alias = [p, alias] { return alias(*p); };
  n->payload = p;
  n->type = typeid(T);
  Error e;
  e.node_ = std::move(n);
  return e;
}

}  // namespace velmora
