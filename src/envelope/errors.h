#pragma once
// Failures of the envelope. The class names are those the remote caller reports.
#include <stdexcept>

#include "support/errors.h"

namespace zuzudid {

// The zip archive cannot be read or written: not a zip archive, damaged, an entry method other
// than stored or deflated, no entry, or an entry larger than the allowed size.
class EZipException : public support::NamedError {
 public:
  using support::NamedError::NamedError;
  const char* className() const noexcept override { return "EZipException"; }
};

// The document is larger than MAX_INFLATED_BYTES allows; clients see the envelope's failure.
class EDocumentTooLarge : public EZipException {
 public:
  using EZipException::EZipException;
  const char* cause() const noexcept override { return "document_too_large"; }
};

// A file that cannot be opened: "Cannot open file "<path>". <system text>".
class EFOpenError : public support::NamedError {
 public:
  using support::NamedError::NamedError;
  const char* className() const noexcept override { return "EFOpenError"; }
};

}  // namespace zuzudid
