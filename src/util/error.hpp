// Errors as values. An Error carries the message text shown to callers, an
// optional numeric code (errno, exit status, reply code) and the error it
// wraps, so a caller can add its own prefix and still inspect the cause.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace veyra::util {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::optional<int> code = std::nullopt)
      : message_(std::move(message)), code_(code) {}

  // A new error whose text is `message` (normally a prefix followed by the
  // cause's text) and which keeps `cause` inspectable.
  static Error wrap(std::string message, Error cause) {
    Error e(std::move(message), cause.code_);
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  std::optional<int> code() const { return code_; }
  const Error* cause() const { return cause_.get(); }

  // The innermost error of the chain.
  const Error& root() const {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
  }

 private:
  std::string message_;
  std::optional<int> code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, std::optional<int> code = std::nullopt) {
  return std::unexpected<Error>(Error(std::move(message), code));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// `prefix` followed by the cause's text, keeping the cause (Go's "%w").
inline std::unexpected<Error> failWrap(const std::string& prefix, Error cause) {
  std::string text = prefix + cause.message();
  return std::unexpected<Error>(Error::wrap(std::move(text), std::move(cause)));
}

inline Status ok() { return {}; }

// An error from errno, with the system's text after `what`.
Error systemError(const std::string& what, int errnum);

}  // namespace veyra::util
