// The error value every module returns: a short lower-case context wrapped around an inspectable cause.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace brenvault {

// Kinds a caller may want to branch on; most errors are kGeneric.
// kBusy: held by someone else for now (a lock); trying again later may succeed.
// kRefused: the peer answered, but cannot serve this request (it does not know it, or failed to
// compile it): asking the same again soon will not help. kUnavailable: the peer could not answer now
// (busy, the data it needs not open); the next try may succeed.
enum class ErrorCode {
  kGeneric,
  kNotFound,
  kTimeout,
  kCanceled,
  kInvalidInput,
  kUnauthorized,
  kBusy,
  kRefused,
  kUnavailable
};

class Error {
 public:
  explicit Error(std::string message, ErrorCode code = ErrorCode::kGeneric);

  // A new error whose text is "context: <this error's text>", keeping this one as the cause.
  [[nodiscard]] Error Wrap(std::string context) const;

  // The full text, contexts joined with ": " down to the innermost cause.
  [[nodiscard]] std::string Text() const;
  // This level's own context (or the whole message for an innermost error).
  [[nodiscard]] const std::string& Context() const { return message_; }
  [[nodiscard]] const Error* Cause() const { return cause_.get(); }
  [[nodiscard]] const Error& Innermost() const;
  // The code of the first level that set one other than kGeneric.
  [[nodiscard]] ErrorCode Code() const;
  [[nodiscard]] bool Is(ErrorCode code) const { return Code() == code; }

 private:
  std::string message_;
  ErrorCode code_;
  std::shared_ptr<const Error> cause_;
};

// The system's text for an errno value; safe from any thread, unlike strerror.
std::string SystemErrorText(int error_number);

}  // namespace brenvault
