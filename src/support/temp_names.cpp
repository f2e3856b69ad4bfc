#include "support/temp_names.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "support/atomic_file.h"
#include "support/errors.h"
#include "support/file_descriptor.h"
#include "support/ini_file.h"
#include "support/manual_lock.h"
#include "support/modules_folder.h"
#include "support/shared_files.h"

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

namespace {

std::string lookUpUserName(uid_t user) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  if (size <= 0) size = 16384;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return {};
  }
  return found->pw_name != nullptr ? std::string(found->pw_name) : std::string();
}

}  // namespace

std::string userName() {
  // Looked up once per effective user: the lookup reads the account database, and every name
  // draw asks for it.
  static std::mutex knownLock;
  static std::map<uid_t, std::string> known;
  const uid_t user = ::geteuid();
  {
    const std::lock_guard<std::mutex> guard(knownLock);
    if (const auto found = known.find(user); found != known.end()) return found->second;
  }
  std::string name = lookUpUserName(user);
  if (name.empty()) return name;
  const std::lock_guard<std::mutex> guard(knownLock);
  known.emplace(user, name);
  return name;
}

namespace {

// The queue in front of the lock file. The lock file is deleted at every release, so callers
// blocked on it wake up on a deleted file and must each close it and start again, one after
// the other: under contention every release wakes every waiter several times, and whoever
// happens to run first wins. Drawers therefore first wait on the folder itself, a file that is
// never replaced (flock on the folder), and only the one at the head goes on to the lock file,
// which stays the only exclusion that counts (a program that knows only the lock file is kept
// out by it). A folder that cannot be flocked (some network file systems) just has no queue.
class FolderQueue {
 public:
  explicit FolderQueue(const std::string& folder) : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) return;
    int rc;
    do {
      rc = ::flock(fd_.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fd_.reset();
  }

 private:
  FileDescriptor fd_;  // closing it leaves the queue
};

// Takes the manual lock, asleep while someone holds it; retries only while the file cannot be
// created at all, up to the failure limit.
void takeSequenceLock(util_global::ManualLock& lock, std::string_view lockName, const SequenceDrawOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  while (!lock.waitForManualLock(lockName)) {
    if (std::chrono::steady_clock::now() - start >= options.failureLimit) {
      throw GeneralError("Não foi possível criar o arquivo de trava \"" + lock.wDirSistema() + "/" + lock.wArqManual() +
                         "\": " + describeSystemError(lock.lastError()));
    }
    std::this_thread::sleep_for(options.retryInterval);
  }
}

// Leftover temporaries are looked for at a folder's first draw and then at most once in their
// age limit: reading the whole folder at every draw would cost more than the draw.
bool sweepDue(const std::string& folder) {
  static std::mutex lock;
  static std::map<std::string, std::chrono::steady_clock::time_point> lastSweep;
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard<std::mutex> guard(lock);
  const auto found = lastSweep.find(folder);
  if (found != lastSweep.end() && now - found->second < kStaleTemporaryAge) return false;
  if (lastSweep.size() >= 256) lastSweep.clear();
  lastSweep[folder] = now;
  return true;
}

}  // namespace

std::string drawSequenceName(std::string_view folder, std::string_view lockName,
                             const std::function<std::string(std::int64_t)>& nameFor,
                             const SequenceDrawOptions& options) {
  const std::string dir = withTrailingSlash(folder);
  const std::string sequenceFile = dir + std::string(kSequenceFileName);
  std::string name;
  {
    const FolderQueue queue(dir);
    util_global::ManualLock lock(dir);
    takeSequenceLock(lock, lockName, options);
    IniFile ini = IniFile::load(sequenceFile);
    std::int64_t number = ini.readInteger("SEQ", "Temp", 0);
    do {
      ++number;
      name = nameFor(number);
    } while (fileExists(name));
    const std::int64_t stored = number >= kSequenceWrap ? 1 : number;
    ini.writeInteger("SEQ", "Temp", static_cast<std::int32_t>(stored));
    AtomicWriteOptions save;
    save.sharedInFolder = true;
    save.syncFolderEachTime = false;
    ini.save(save);
    vSequenciaTemp.store(static_cast<std::int32_t>(stored), std::memory_order_relaxed);
    // The lock is released (its file deleted), then the queue left, here, also on error.
  }
  // Outside the lock: only files too old to belong to a save in progress are touched.
  if (sweepDue(dir)) removeStaleTemporaries(sequenceFile, kStaleTemporaryAge);
  return name;
}

}  // namespace support

std::string fNomeArquivoTemporario(std::string_view extensao) {
  return fNomeArquivoTemporario(extensao, support::modulesFolderOrExecutable());
}

std::string fNomeArquivoTemporario(std::string_view extensao, std::string_view pastaModulos) {
  const std::string computer = support::computerName();
  const std::string user = support::userName();
  const std::string middle = "_" + fSomenteLetras(computer) + fSomenteDigitos(computer) + "_" + fSomenteLetras(user) +
                             fSomenteDigitos(user) + std::string(extensao);
  return support::drawSequenceName(pastaModulos, support::kSequenceLockName,
                                   [&](std::int64_t n) { return "T" + std::to_string(n) + middle; });
}

}  // namespace zuzudid
