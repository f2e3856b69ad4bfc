#pragma once
// Failures of the envelope. The class names are those the remote caller reports.
#include <stdexcept>

namespace zuzudid {

// The zip archive cannot be read or written: not a zip archive, damaged, an entry method other
// than stored or deflated, no entry, or an entry larger than the allowed size.
class EZipException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file that cannot be opened: "Cannot open file "<path>". <system text>".
class EFOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace zuzudid
