#pragma once
// The small lock class that offers only manual locks: a short critical section across threads,
// processes and machines, held on the file "ae<name>.bin" in a given folder. The temporary-name
// generator runs under one of these. (The full exclusive-access class is
// zuzudid::TAcessoExclusivo in support/acesso_exclusivo.h.)
#include <string>
#include <string_view>

#include "support/lock_file.h"

namespace zuzudid {

namespace support {
// "ae" + name + ".bin", all in lower case ("ArqTemp" -> "aearqtemp.bin"); empty for an empty
// name.
std::string manualLockFileName(std::string_view name);
}  // namespace support

namespace util_global {

class ManualLock {
 public:
  // prDiretorioSistema: the folder of the lock files; one trailing "/" is dropped. Creates no
  // file.
  explicit ManualLock(std::string_view prDiretorioSistema);
  // Releases the lock; see release().
  ~ManualLock();
  ManualLock(const ManualLock&) = delete;
  ManualLock& operator=(const ManualLock&) = delete;

  // One try to take the lock named prNomeArq: true when this object now holds it. False at
  // once when the file is held by anyone else (this process's other objects too), when the
  // folder cannot take the file, or when the name is empty. No waiting, no retry, no message.
  // A lock this object already holds is released first.
  bool fTravaManual(std::string_view prNomeArq);
  // The same, but waits (asleep, woken as soon as the holder lets go) while anyone else holds
  // the lock. False only when the folder cannot take the file (lastStatus() is Failed).
  bool waitForManualLock(std::string_view prNomeArq);

  const std::string& wDirSistema() const { return wDirSistema_; }
  const std::string& wArqManual() const { return wArqManual_; }
  bool wMostraMens() const { return wMostraMens_; }
  bool wMostraMensProcExcl() const { return wMostraMensProcExcl_; }
  bool held() const { return wArquivo_.held(); }
  // Why the last fTravaManual returned false: Busy (someone holds it) or Failed.
  support::LockFile::Status lastStatus() const { return wArquivo_.status(); }
  int lastError() const { return wArquivo_.error(); }  // errno when lastStatus() is Failed

 private:
  // Closes and deletes the held file; without a hold, deletes the file of wArqManual only when
  // nobody holds it (a leftover), so another holder's lock is never touched.
  void release() noexcept;
  bool take(std::string_view prNomeArq, bool wait);

  std::string wDirSistema_;
  support::LockFile wArquivo_;
  bool wMostraMens_ = true;
  bool wMostraMensProcExcl_ = true;
  std::string wArqManual_;
};

}  // namespace util_global
}  // namespace zuzudid
