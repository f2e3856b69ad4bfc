#include "support/errors.h"

#include <cstring>

namespace zuzudid::support {

std::string systemErrorText(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string("Unknown error ") + std::to_string(errnum);
}

std::string describeSystemError(int errnum) {
  return std::to_string(errnum) + " - " + systemErrorText(errnum);
}

}  // namespace zuzudid::support
