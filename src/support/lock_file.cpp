#include "support/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "support/shared_files.h"

namespace zuzudid::support {
namespace {

// How often a one-shot attempt starts over because the path changed under it (another holder
// released and a third party recreated the file in between). Each round is a few system calls;
// a path that keeps changing this often is as good as busy.
constexpr int kMaxPathRaces = 64;

constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens the file at path, creating it when missing; `created` tells which happened.
int openOrCreate(const std::filesystem::path& path, bool& created) {
  for (;;) {
    int fd = openRetrying(path.c_str(), kOpenFlags | O_CREAT | O_EXCL, kSharedFileMode);
    if (fd >= 0) {
      created = true;
      return fd;
    }
    if (errno != EEXIST) return -1;
    fd = openRetrying(path.c_str(), kOpenFlags);
    if (fd >= 0 || errno != ENOENT) {
      created = false;
      return fd;
    }
    // Deleted between the two opens: create it again.
  }
}

// flock: 0 when taken, EWOULDBLOCK when someone holds it (only without wait), another errno
// otherwise.
int lockFile(int fd, bool wait) {
  int rc;
  do {
    rc = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

enum class PathCheck { Same, Gone, Other };

PathCheck pathStillNames(const std::filesystem::path& path, const struct stat& held) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return PathCheck::Gone;
  return (now.st_dev == held.st_dev && now.st_ino == held.st_ino) ? PathCheck::Same : PathCheck::Other;
}

void shareNewFile(int fd, const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  struct stat folderStat {};
  if (::stat(folder.c_str(), &folderStat) == 0) shareWithFolder(fd, folderStat);
}

}  // namespace

LockFile LockFile::tryAcquire(const std::filesystem::path& path) { return take(path, /*wait=*/false); }

LockFile LockFile::acquire(const std::filesystem::path& path) { return take(path, /*wait=*/true); }

LockFile LockFile::take(const std::filesystem::path& path, bool wait) {
  LockFile result;
  result.path_ = path;
  auto failed = [&result](int errnum) {
    result.status_ = Status::Failed;
    result.error_ = errnum;
    return std::move(result);
  };
  // Waiting, every round means that another holder went: the loop always moves on.
  for (int round = 0; wait || round < kMaxPathRaces; ++round) {
    bool created = false;
    FileDescriptor file(openOrCreate(path, created));
    const int fd = file.get();
    if (fd < 0) return failed(errno);
    if (created) shareNewFile(fd, path);
    const int lockError = lockFile(fd, wait);
    if (lockError == EWOULDBLOCK) {
      result.status_ = Status::Busy;
      result.error_ = 0;
      return result;
    }
    if (lockError != 0) return failed(lockError);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(errno);
    if (!S_ISREG(st.st_mode)) return failed(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
    if (pathStillNames(path, st) != PathCheck::Same) {
      // The previous holder unlinked this inode after we opened it: start again on the path.
      continue;
    }
    result.fd_ = std::move(file);
    result.dev_ = st.st_dev;
    result.ino_ = st.st_ino;
    result.status_ = Status::Held;
    result.error_ = 0;
    return result;
  }
  result.status_ = Status::Busy;
  return result;
}

LockFile::LockFile(LockFile&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(std::move(other.fd_)),
      status_(other.status_),
      error_(other.error_),
      dev_(other.dev_),
      ino_(other.ino_) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::move(other.fd_);
    status_ = other.status_;
    error_ = other.error_;
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

LockFile::~LockFile() { release(); }

bool LockFile::holds(const std::filesystem::path& path) const {
  if (!fd_) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_dev == dev_ && st.st_ino == ino_;
}

void LockFile::release() noexcept {
  if (!fd_) return;
  // Only unlink when the path still names our file: someone may have removed it by hand and
  // another holder created a new one since.
  struct stat st {};
  st.st_dev = dev_;
  st.st_ino = ino_;
  if (pathStillNames(path_, st) == PathCheck::Same) {
    ::unlink(path_.c_str());
  }
  fd_.reset();
}

StaleCheck removeIfStale(const std::filesystem::path& path, int* errorOut) {
  if (errorOut != nullptr) *errorOut = 0;
  for (int round = 0; round < kMaxPathRaces; ++round) {
    FileDescriptor file(openRetrying(path.c_str(), kOpenFlags));
    const int fd = file.get();
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) return StaleCheck::Absent;
      if (errorOut != nullptr) *errorOut = e;
      return StaleCheck::Failed;
    }
    const int lockError = lockFile(fd, /*wait=*/false);
    if (lockError != 0) {
      if (lockError == EWOULDBLOCK) return StaleCheck::Held;
      if (errorOut != nullptr) *errorOut = lockError;
      return StaleCheck::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      if (errorOut != nullptr) *errorOut = e;
      return StaleCheck::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
      if (errorOut != nullptr) *errorOut = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return StaleCheck::Failed;
    }
    switch (pathStillNames(path, st)) {
      case PathCheck::Gone:
        return StaleCheck::Absent;
      case PathCheck::Other:
        continue;
      case PathCheck::Same:
        break;
    }
    if (::unlink(path.c_str()) != 0) {
      const int e = errno;
      if (e == ENOENT) return StaleCheck::Absent;
      if (e == EPERM || e == EACCES) return StaleCheck::Unheld;
      if (errorOut != nullptr) *errorOut = e;
      return StaleCheck::Failed;
    }
    return StaleCheck::Removed;
  }
  return StaleCheck::Held;
}

}  // namespace zuzudid::support
