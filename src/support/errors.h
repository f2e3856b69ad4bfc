#pragma once
// Errors raised by the support library, and the system's text for an errno value.
#include <stdexcept>
#include <string>

#include "text/text.h"

namespace zuzudid::support {

// A general error that carries only its message (the family's programs raise these as plain
// "Exception"); the message text is what callers and clients see.
class GeneralError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A failure whose class name travels to a remote caller: the answer to a failed call names
// the class of the exception, and clients decide on it. Every such class states its name here
// rather than in a table elsewhere, so a new class cannot be forgotten.
class NamedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  virtual const char* className() const noexcept = 0;
  // Why the call failed, for the audit trail and the metrics, where the class alone does not
  // tell ("expired_certificate"); null when the class says enough.
  virtual const char* cause() const noexcept { return nullptr; }
};

// The system's text for an errno value ("Permission denied", ...).
using text::systemErrorText;

// "<code> - <text>" for an errno value, the form in which platform errors are quoted.
std::string describeSystemError(int errnum);

}  // namespace zuzudid::support
