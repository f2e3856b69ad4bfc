/*
 * Formats an errno value as its number, a dash and the system's text.
 */
#include "support/errors.h"

namespace zuzudid::support {

std::string describeSystemError(int errnum) { return std::to_string(errnum) + " - " + systemErrorText(errnum); }

}  // namespace zuzudid::support
