// Errors are values. An Error carries its full message text and, when it wraps
// another error (the "%w" of a message), keeps that cause reachable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error whose text is `message` and whose cause is `cause`. The message
  // normally already contains the cause's text (formatted with "%w").
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // Formats a new error, printf-free: fmt syntax.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // prefix + cause's text, with the cause kept.
  static Error Wrap(std::string_view prefix, Error cause) {
    std::string text(prefix);
    text += cause.message();
    return Error(std::move(text), std::move(cause));
  }

  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // A short machine-readable kind that callers may test ("timeout",
  // "canceled", "connect", ...); empty when the error has none.
  const std::string& kind() const { return kind_; }
  Error& set_kind(std::string kind) {
    kind_ = std::move(kind);
    return *this;
  }

  // True when this error or any error in its cause chain has `kind`.
  bool Is(std::string_view kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string message_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
