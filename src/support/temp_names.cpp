#include "support/temp_names.h"

#include <pwd.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/errors.h"
#include "support/ini_file.h"
#include "support/manual_lock.h"
#include "support/modules_folder.h"

namespace zuzudid {

std::atomic<std::int32_t> vSequenciaTemp{0};

std::string fSomenteLetras(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out += c;
  }
  return out;
}

std::string fSomenteDigitos(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

namespace support {

std::string computerName() {
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

std::string userName() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return found->pw_name != nullptr ? std::string(found->pw_name) : std::string();
}

std::string drawSequenceName(std::string_view folder, std::string_view lockName,
                             const std::function<std::string(std::int64_t)>& nameFor,
                             const SequenceDrawOptions& options) {
  const std::string dir = withTrailingSlash(folder);
  util_global::TAcessoExclusivo lock(dir);
  auto failingSince = std::chrono::steady_clock::time_point{};
  bool failing = false;
  while (!lock.fTravaManual(lockName)) {
    if (lock.lastStatus() == LockFile::Status::Failed) {
      const auto now = std::chrono::steady_clock::now();
      if (!failing) {
        failing = true;
        failingSince = now;
      } else if (now - failingSince >= options.failureLimit) {
        throw GeneralError("Não foi possível criar o arquivo de trava \"" + lock.wDirSistema() + "/" +
                           lock.wArqManual() + "\": " + describeSystemError(lock.lastError()));
      }
    } else {
      failing = false;
    }
    std::this_thread::sleep_for(options.retryInterval);
  }

  IniFile ini = IniFile::load(dir + std::string(kSequenceFileName));
  std::int64_t number = ini.readInteger("SEQ", "Temp", 0);
  std::string name;
  do {
    ++number;
    name = nameFor(number);
  } while (fileExists(name));
  const std::int64_t stored = number >= kSequenceWrap ? 1 : number;
  ini.writeInteger("SEQ", "Temp", static_cast<std::int32_t>(stored));
  ini.save();
  vSequenciaTemp.store(static_cast<std::int32_t>(stored), std::memory_order_relaxed);
  return name;
  // The lock is released (its file deleted) when `lock` goes out of scope, also on error.
}

}  // namespace support

std::string fNomeArquivoTemporario(std::string_view extensao) {
  return fNomeArquivoTemporario(extensao, support::modulesFolderOrExecutable());
}

std::string fNomeArquivoTemporario(std::string_view extensao, std::string_view pastaModulos) {
  const std::string computer = support::computerName();
  const std::string user = support::userName();
  const std::string middle = "_" + fSomenteLetras(computer) + fSomenteDigitos(computer) + "_" +
                             fSomenteLetras(user) + fSomenteDigitos(user) + std::string(extensao);
  return support::drawSequenceName(pastaModulos, support::kSequenceLockName,
                                   [&](std::int64_t n) { return "T" + std::to_string(n) + middle; });
}

}  // namespace zuzudid
