#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace pelorun {

// The categories callers may branch on. Code that retries decides by kind,
// never by text.
enum class ErrorKind {
  other,
  not_found,
  permission_denied,
  already_exists,
  unexpected_end_of_data,
  invalid_data,
  invalid_input,
  storage_full,
  out_of_memory,
  interrupted,
};

// An error value: a kind, the text a user sees, and an optional cause that
// explains it further down. Only the outermost text is ever displayed;
// `pelorun extract --verbose` adds a "caused by:" line for each cause.
//
// Adding context, one way. The outer text is what the user sees, so it must
// say what failed on its own:
// - When it already quotes the cause's text ("Cannot read x: {cause}"), the
//   cause is not kept as well (--verbose would repeat it): with_text() puts
//   the new text in its place and keeps the kind, OS code and deeper causes.
// - Otherwise ("failed to unpack `x`") the cause is kept under it:
//   wrapped(), or Error(kind, text, cause) where the kind is this layer's.
class Error {
 public:
  Error(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  // Wraps `cause` under a text of this layer; the kind is given explicitly.
  Error(ErrorKind kind, std::string text, Error cause)
      : kind_(kind),
        text_(std::move(text)),
        cause_(std::make_shared<const Error>(std::move(cause))) {}

  // An operating-system error: the system's message and " (os error {code})".
  static Error from_os(ErrorKind kind, std::uint32_t code, std::string text) {
    Error error(kind, std::move(text));
    error.os_code_ = code;
    return error;
  }

  [[nodiscard]] ErrorKind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }
  [[nodiscard]] std::optional<std::uint32_t> os_code() const noexcept { return os_code_; }

  // This error told with the context of an outer layer: `text` quotes this
  // error's text, so it takes its place; kind, OS code and cause stay.
  [[nodiscard]] Error with_text(std::string text) const& {
    Error error = *this;
    error.text_ = std::move(text);
    return error;
  }
  [[nodiscard]] Error with_text(std::string text) && {
    text_ = std::move(text);
    return std::move(*this);
  }

  // Wraps this error under `text`, keeping its kind.
  [[nodiscard]] Error wrapped(std::string text) const& { return Error(kind_, std::move(text), *this); }
  [[nodiscard]] Error wrapped(std::string text) && {
    const ErrorKind kind = kind_;
    return Error(kind, std::move(text), std::move(*this));
  }

 private:
  ErrorKind kind_;
  std::string text_;
  // Errors are immutable once made, so a shared cause keeps copies cheap.
  std::shared_ptr<const Error> cause_;
  std::optional<std::uint32_t> os_code_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

[[nodiscard]] inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
  return std::unexpected(Error(kind, std::move(text)));
}

[[nodiscard]] inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace pelorun

#define PELORUN_CONCAT_INNER(a, b) a##b
#define PELORUN_CONCAT(a, b) PELORUN_CONCAT_INNER(a, b)

// Returns the error of a failed Result/Status from the enclosing function.
#define PELORUN_TRY(expression)                                       \
  do {                                                                \
    if (auto&& pelorun_try_result = (expression); !pelorun_try_result) { \
      return std::unexpected(std::move(pelorun_try_result).error());  \
    }                                                                 \
  } while (false)

// Declares `declaration` from the value of a Result, or returns its error.
#define PELORUN_TRY_ASSIGN(declaration, expression) \
  PELORUN_TRY_ASSIGN_IMPL(PELORUN_CONCAT(pelorun_try_, __LINE__), declaration, expression)
#define PELORUN_TRY_ASSIGN_IMPL(temporary, declaration, expression) \
  auto temporary = (expression);                                    \
  if (!temporary) {                                                 \
    return std::unexpected(std::move(temporary).error());           \
  }                                                                 \
  declaration = std::move(temporary).value()
