/*
 * Builds chains of errors: each wrap adds an outer level holding a shared, immutable copy of the
 * one below, and the readers walk from the outermost level inward.
 */
#include "core/error.h"

#include <system_error>

namespace brenvault {

Error::Error(std::string message, ErrorCode code) : message_(std::move(message)), code_(code) {}

Error Error::Wrap(std::string context) const {
  // The new level stays kGeneric, so Code() looks past it: a kNotFound error wrapped twice still
  // reports kNotFound.
  Error wrapped(std::move(context));
  wrapped.cause_ = std::make_shared<const Error>(*this);
  return wrapped;
}

std::string Error::Text() const {
  std::string text = message_;
  for (const Error* cause = cause_.get(); cause != nullptr; cause = cause->cause_.get()) {
    text += ": ";
    text += cause->message_;
  }
  return text;
}

const Error& Error::Innermost() const {
  const Error* current = this;
  while (current->cause_) current = current->cause_.get();
  return *current;
}

ErrorCode Error::Code() const {
  for (const Error* level = this; level != nullptr; level = level->cause_.get()) {
    if (level->code_ != ErrorCode::kGeneric) return level->code_;
  }
  return ErrorCode::kGeneric;
}

std::string SystemErrorText(int error_number) { return std::generic_category().message(error_number); }

}  // namespace brenvault
