#include "support/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zuzudid::support {
namespace {

// How often an attempt starts over because the path changed under it (another holder released
// and a third party recreated the file in between). Each round is a few system calls; a path
// that keeps changing this often is as good as busy.
constexpr int kMaxPathRaces = 64;

int openLockFile(const std::filesystem::path& path, bool create) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  if (create) flags |= O_CREAT;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// flock with LOCK_NB: 0 when taken, EWOULDBLOCK when someone holds it, another errno otherwise.
int lockNoWait(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

enum class PathCheck { Same, Gone, Other };

PathCheck pathStillNames(const std::filesystem::path& path, const struct stat& held) {
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return PathCheck::Gone;
  return (now.st_dev == held.st_dev && now.st_ino == held.st_ino) ? PathCheck::Same : PathCheck::Other;
}

}  // namespace

LockFile LockFile::tryAcquire(const std::filesystem::path& path) {
  LockFile result;
  result.path_ = path;
  for (int round = 0; round < kMaxPathRaces; ++round) {
    const int fd = openLockFile(path, /*create=*/true);
    if (fd < 0) {
      result.status_ = Status::Failed;
      result.error_ = errno;
      return result;
    }
    const int lockError = lockNoWait(fd);
    if (lockError != 0) {
      ::close(fd);
      if (lockError == EWOULDBLOCK) {
        result.status_ = Status::Busy;
        result.error_ = 0;
      } else {
        result.status_ = Status::Failed;
        result.error_ = lockError;
      }
      return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      result.status_ = Status::Failed;
      result.error_ = e;
      return result;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      result.status_ = Status::Failed;
      result.error_ = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return result;
    }
    if (pathStillNames(path, st) != PathCheck::Same) {
      // The previous holder unlinked this inode after we opened it: start again on the path.
      ::close(fd);
      continue;
    }
    result.fd_ = fd;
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
      fd_(std::exchange(other.fd_, -1)),
      status_(other.status_),
      error_(other.error_),
      dev_(other.dev_),
      ino_(other.ino_) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
    status_ = other.status_;
    error_ = other.error_;
    dev_ = other.dev_;
    ino_ = other.ino_;
  }
  return *this;
}

LockFile::~LockFile() { release(); }

bool LockFile::holds(const std::filesystem::path& path) const {
  if (fd_ < 0) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_dev == dev_ && st.st_ino == ino_;
}

void LockFile::release() noexcept {
  if (fd_ < 0) return;
  // Only unlink when the path still names our file: someone may have removed it by hand and
  // another holder created a new one since.
  struct stat st {};
  st.st_dev = dev_;
  st.st_ino = ino_;
  if (pathStillNames(path_, st) == PathCheck::Same) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
}

StaleCheck removeIfStale(const std::filesystem::path& path, int* errorOut) {
  if (errorOut != nullptr) *errorOut = 0;
  for (int round = 0; round < kMaxPathRaces; ++round) {
    const int fd = openLockFile(path, /*create=*/false);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) return StaleCheck::Absent;
      if (errorOut != nullptr) *errorOut = e;
      return StaleCheck::Failed;
    }
    const int lockError = lockNoWait(fd);
    if (lockError != 0) {
      ::close(fd);
      if (lockError == EWOULDBLOCK) return StaleCheck::Held;
      if (errorOut != nullptr) *errorOut = lockError;
      return StaleCheck::Failed;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int e = errno;
      ::close(fd);
      if (errorOut != nullptr) *errorOut = e;
      return StaleCheck::Failed;
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      if (errorOut != nullptr) *errorOut = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      return StaleCheck::Failed;
    }
    switch (pathStillNames(path, st)) {
      case PathCheck::Gone:
        ::close(fd);
        return StaleCheck::Absent;
      case PathCheck::Other:
        ::close(fd);
        continue;
      case PathCheck::Same:
        break;
    }
    if (::unlink(path.c_str()) != 0) {
      const int e = errno;
      ::close(fd);
      if (e == ENOENT) return StaleCheck::Absent;
      if (errorOut != nullptr) *errorOut = e;
      return StaleCheck::Failed;
    }
    ::close(fd);
    return StaleCheck::Removed;
  }
  return StaleCheck::Held;
}

}  // namespace zuzudid::support
