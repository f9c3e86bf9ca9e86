// printf-style formatting with the verbs the agent's messages use:
//   %s text, %d integer, %q quoted text, %v plain value (durations compact),
//   %w a wrapped error's text (errorf keeps it testable by identity), %% a percent.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

class FormatArg {
 public:
  enum class Kind { Text, Int, Uint, Bool, Interval, Err };

  FormatArg(std::string_view s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const std::string& s) : kind_(Kind::Text), text_(s) {}
  FormatArg(const char* s) : kind_(Kind::Text), text_(s ? s : "") {}
  FormatArg(bool b) : kind_(Kind::Bool), int_(b) {}
  template <std::signed_integral I>
  FormatArg(I i) : kind_(Kind::Int), int_(i) {}
  template <std::unsigned_integral U>
  FormatArg(U u) : kind_(Kind::Uint), uint_(u) {}
  template <typename R, typename P>
  FormatArg(std::chrono::duration<R, P> d)
      : kind_(Kind::Interval), int_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}
  FormatArg(const Error& e) : kind_(Kind::Err), text_(e.text()), err_(&e) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t integer() const { return int_; }
  uint64_t unsignedInteger() const { return uint_; }
  const Error* error() const { return err_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  const Error* err_ = nullptr;
};

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args,
                       std::vector<Error>* wrapped = nullptr);

template <typename... A>
std::string format(std::string_view fmt, const A&... args) {
  return formatArgs(fmt, {FormatArg(args)...});
}

// A new error with the formatted text; every %w argument is wrapped.
template <typename... A>
Error errorf(std::string_view fmt, const A&... args) {
  std::vector<Error> wrapped;
  std::string text = formatArgs(fmt, {FormatArg(args)...}, &wrapped);
  return Error::wrap(std::move(text), std::move(wrapped));
}

// Double-quoted text: quotes, backslashes, control characters, non-printable
// characters and invalid UTF-8 escaped with backslashes; printable Unicode kept.
std::string quote(std::string_view s);

}  // namespace velmora
