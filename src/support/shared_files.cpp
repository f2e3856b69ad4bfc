#include "support/shared_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <system_error>

#include "support/file_descriptor.h"
#include "support/owned_ptr.h"

namespace zuzudid::support {
namespace {

constexpr std::size_t kTemporarySuffix = 7;  // "." + the six characters mkstemp puts in

bool isTemporarySuffix(std::string_view s) {
  if (s.size() != kTemporarySuffix || s.front() != '.') return false;
  for (char c : s.substr(1)) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

void shareWithFolder(int fd, const struct stat& folder, mode_t mode) {
  const bool root = ::geteuid() == 0;
  // chown first: it may clear the set-group-ID bit that the mode then sets.
  (void)::fchown(fd, root ? folder.st_uid : static_cast<uid_t>(-1), folder.st_gid);
  (void)::fchmod(fd, mode);
}

void createSharedFolder(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  struct stat parentStat {};
  if (::stat(parent.c_str(), &parentStat) != 0) {
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  // Mode 0700 keeps the new folder private until shareWithFolder sets the shared mode. A folder
  // that already exists returns here with its group and mode untouched.
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return;
    throw std::system_error(errno, std::generic_category(), path.string());
  }
  FileDescriptor folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) throw std::system_error(errno, std::generic_category(), path.string());
  shareWithFolder(folder.get(), parentStat, kSharedFolderMode);
}

std::size_t removeStaleTemporaries(const std::filesystem::path& file, std::chrono::seconds olderThan) {
  std::filesystem::path folderPath = file.parent_path();
  if (folderPath.empty()) folderPath = ".";
  const std::string prefix = file.filename().string();
  FileDescriptor folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return 0;
  // fdopendir takes over the descriptor it is given, so a duplicate feeds the stream while folder
  // stays open for fstatat and unlinkat. release() then keeps the duplicate from being closed
  // twice.
  FileDescriptor scanFd(::dup(folder.get()));
  if (!scanFd) return 0;
  const OwnedPtr<DIR, ::closedir> dir(::fdopendir(scanFd.get()));
  if (!dir) return 0;
  scanFd.release();  // the folder stream closes it
  const std::time_t limit = std::time(nullptr) - static_cast<std::time_t>(olderThan.count());
  std::size_t removed = 0;
  while (const struct dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    // A name must be exactly the prefix, then "." and six letters or digits. For "SEQTMP.INI", the
    // name "SEQTMP.INI.a1B2c3" matches and "SEQTMP.INI.bak" does not.
    if (name.size() != prefix.size() + kTemporarySuffix || name.substr(0, prefix.size()) != prefix ||
        !isTemporarySuffix(name.substr(prefix.size()))) {
      continue;
    }
    struct stat st {};
    if (::fstatat(folder.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_mtime > limit) continue;
    if (::unlinkat(folder.get(), entry->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace zuzudid::support
