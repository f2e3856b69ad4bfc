/*
 * Builds the NotAvailableOnLinux message from the routine and the reason, then throws it.
 */
#include "shared/not_available.h"

#include <string>

namespace zuzudid::shared {

void throwNotAvailableOnLinux(std::string_view routine, std::string_view why) {
  throw NotAvailableOnLinux(std::string(routine) + ": não disponível no Linux (" + std::string(why) + ")");
}

}  // namespace zuzudid::shared
