// The one error value of the program: a kind compared by identity, the message exactly
// as the user (or a caller) sees it, optional typed details and an optional wrapped cause.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace elvarin {

// The identity of a named error. Declare each kind once as an inline constant in a header:
//   inline constexpr ErrorKind ErrWrongPassword{"wrong password"};
// Two errors are of the same kind when they point at the same constant; the name is only
// for printing in tests.
struct ErrorKind {
  std::string_view name;
};

// Errors that carry only a finished sentence and no identity of their own.
inline constexpr ErrorKind ErrPlain{"plain"};

class Error {
 public:
  Error() : kind_(&ErrPlain) {}
  Error(const ErrorKind& kind, std::string message) : kind_(&kind), message_(std::move(message)) {}
  explicit Error(std::string message) : kind_(&ErrPlain), message_(std::move(message)) {}

  // An error whose message has "%v" replaced by the cause's own message; the cause is kept
  // so that Is() finds its kind too.
  static Error Wrap(const ErrorKind& kind, std::string_view format, Error cause);

  const ErrorKind& kind() const { return *kind_; }
  const std::string& message() const { return message_; }
  // A typed detail: a reason, a tokenizer message, a sub-kind; never a secret.
  const std::string& detail() const { return detail_; }
  // A typed numeric code (an errno value, a protocol error code, a problem kind).
  std::int64_t code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  Error&& WithDetail(std::string detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }
  Error& WithDetail(std::string detail) & {
    detail_ = std::move(detail);
    return *this;
  }
  Error&& WithCode(std::int64_t code) && {
    code_ = code;
    return std::move(*this);
  }
  Error& WithCode(std::int64_t code) & {
    code_ = code;
    return *this;
  }
  Error&& WithCause(Error cause) && {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
  }

 private:
  const ErrorKind* kind_;
  std::string message_;
  std::string detail_;
  std::int64_t code_ = 0;
  std::shared_ptr<const Error> cause_;
};

// True when err or any error it wraps is of the given kind.
bool Is(const Error& err, const ErrorKind& kind);
// The innermost error of this kind in the chain, or nullptr.
const Error* Find(const Error& err, const ErrorKind& kind);

// Replaces each "%v" in format with text.
std::string FormatV(std::string_view format, std::string_view text);

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(const ErrorKind& kind, std::string message) {
  return std::unexpected<Error>(Error(kind, std::move(message)));
}
inline Status Ok() { return {}; }

}  // namespace elvarin

// Returns the error of a failed Status or Result from the enclosing function.
#define ELV_TRY(expr)                                          \
  do {                                                         \
    auto&& elv_try_result_ = (expr);                           \
    if (!elv_try_result_) return ::elvarin::Fail(std::move(elv_try_result_).error()); \
  } while (0)

#define ELV_CONCAT_INNER(a, b) a##b
#define ELV_CONCAT(a, b) ELV_CONCAT_INNER(a, b)
// ELV_ASSIGN(auto x, ExprReturningResult()); assigns the value or returns the error.
#define ELV_ASSIGN(decl, expr) ELV_ASSIGN_IMPL(ELV_CONCAT(elv_assign_, __LINE__), decl, expr)
#define ELV_ASSIGN_IMPL(tmp, decl, expr)                      \
  auto tmp = (expr);                                          \
  if (!tmp) return ::elvarin::Fail(std::move(tmp).error());   \
  decl = std::move(*tmp)
