/*
 * Takes and gives back a named lock held on a file in one folder. The name becomes "ae<name>.bin"
 * in lower case. take() opens that file through support::LockFile, either trying once or waiting,
 * and release(), which the destructor runs, lets go of the hold.
 */
#include "support/manual_lock.h"

#include "support/modules_folder.h"
#include "text/text.h"

namespace zuzudid {

namespace support {
std::string manualLockFileName(std::string_view name) {
  if (name.empty()) return {};
  return text::asciiLower("ae" + std::string(name) + ".bin");
}
}  // namespace support

namespace util_global {

ManualLock::ManualLock(std::string_view prDiretorioSistema)
    : wDirSistema_(support::withoutTrailingSlash(prDiretorioSistema)) {}

ManualLock::~ManualLock() { release(); }

void ManualLock::release() noexcept {
  if (wArquivo_.held()) {
    wArquivo_.release();
    return;
  }
  if (!wArqManual_.empty()) {
    support::removeIfStale(wDirSistema_ + "/" + wArqManual_);
  }
}

bool ManualLock::fTravaManual(std::string_view prNomeArq) { return take(prNomeArq, /*wait=*/false); }

bool ManualLock::waitForManualLock(std::string_view prNomeArq) { return take(prNomeArq, /*wait=*/true); }

// A held lock is let go before a new name is tried, so one object never holds two files. An empty
// name leaves a default LockFile behind, so held() is false afterwards.
bool ManualLock::take(std::string_view prNomeArq, bool wait) {
  if (wArquivo_.held()) wArquivo_.release();
  wArqManual_ = support::manualLockFileName(prNomeArq);
  if (wArqManual_.empty()) {
    wArquivo_ = support::LockFile();
    return false;
  }
  const std::string path = wDirSistema_ + "/" + wArqManual_;
  wArquivo_ = wait ? support::LockFile::acquire(path) : support::LockFile::tryAcquire(path);
  return wArquivo_.held();
}

}  // namespace util_global
}  // namespace zuzudid
