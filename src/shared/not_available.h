#pragma once
// Routines of the family that stand for a Windows facility Linux has no counterpart of (the
// .NET Framework, Windows fast start-up, the desktop heap, the foreground quantum boost). They
// change nothing and say so plainly: they raise NotAvailableOnLinux, whose text names the
// routine and why. README's table of the family's helpers lists them.
#include <string_view>

#include "support/errors.h"

namespace zuzudid::shared {

class NotAvailableOnLinux : public support::GeneralError {
 public:
  using support::GeneralError::GeneralError;
};

// Raises NotAvailableOnLinux with "<routine>: não disponível no Linux (<why>)".
[[noreturn]] void throwNotAvailableOnLinux(std::string_view routine, std::string_view why);

}  // namespace zuzudid::shared
