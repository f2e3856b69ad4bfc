#pragma once
// The modules folder as this library uses it: vPastaModulos once start-up has set it, the
// running executable's folder before that. Always ends with "/".
#include <string>

namespace zuzudid::shared {

std::string modulesFolder();

} // namespace zuzudid::shared
