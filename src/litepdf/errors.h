#pragma once
// Failures inside the PDF library. Every one carries a Windows error number (the binding and
// its callers know those codes) and an English message; the exported functions hand both to
// the context's error callback.
#include <exception>
#include <stdexcept>
#include <string>

namespace zuzudid::litepdf {

enum ErrorCode : unsigned {
  kErrorFileNotFound = 2,
  kErrorAccessDenied = 5,
  kErrorInvalidData = 13,
  kErrorOutOfMemory = 14,
  kErrorWriteFault = 29,
  kErrorReadFault = 30,
  kErrorNotSupported = 50,
  kErrorInvalidPassword = 86,
  kErrorInvalidParameter = 87,
  kErrorDiskFull = 112,
  kErrorInsufficientBuffer = 122,
  kErrorInvalidState = 5023,  // ERROR_INVALID_STATE: the call does not fit the context's state
  kErrorFileCorrupt = 1392,
  kErrorInvalidIndex = 1413,
  kErrorCryptFailure = 0x80090020u  // NTE_FAILURE: the signing key or certificate failed
};

class LibraryError : public std::runtime_error {
 public:
  LibraryError(unsigned code, const std::string& message) : std::runtime_error(message), code_(code) {}
  unsigned code() const { return code_; }

 private:
  unsigned code_;
};

// An exception thrown by one of the caller's callbacks. It travels through the library's own
// code (so that clean-up runs) and is rethrown unchanged at the exported function's boundary.
struct CallbackAbort {
  std::exception_ptr inner;
};

// Maps an errno value of a failed file operation to the nearest Windows error number.
unsigned windowsCodeForErrno(int err, unsigned fallback);

// "<what>: <strerror(err)>" with the mapped code.
[[noreturn]] void throwSystemError(int err, const std::string& what, unsigned fallback);

}  // namespace zuzudid::litepdf
