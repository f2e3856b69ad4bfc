/*
 * Returns vPastaModulos when it is set, otherwise the running executable's folder.
 */
#include "shared/modules_folder.h"

#include "support/modules_folder.h"

namespace zuzudid::shared {

std::string modulesFolder() {
  const std::string& set = vPastaModulos();
  if (!set.empty()) return set;
  return support::folderOf(support::executablePath());
}

} // namespace zuzudid::shared
