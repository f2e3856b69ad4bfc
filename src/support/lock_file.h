#pragma once
// The lock-file primitive shared by every lock of the product family's programs.
//
// A lock file is an empty file held with flock(LOCK_EX|LOCK_NB) on its own open file
// description: the lock therefore holds between two objects of one process (two threads) just
// as between processes, and between machines where the file system carries flock (NFS maps it
// onto byte-range locks). The kernel drops the lock when its holder dies, so a file left behind
// by a crash never blocks anyone; the next holder takes it over and deletes it on release.
//
// Release order is unlink, then close: whoever locks the old inode after our close sees that the
// path no longer names it and starts again on the path's current file. Acquisition checks that
// the path still names the inode it locked for the same reason.
//
// Descriptors are opened with O_CLOEXEC, so a lock is never inherited through exec. A child made
// with fork() alone shares its parent's open file descriptions, and with them the locks.
//
// A lock file this process creates is shared with its folder (support/shared_files.h): the
// folder's group, mode 0660 whatever the umask, and the folder's owner when root creates it.
#include <sys/types.h>

#include <filesystem>
#include <string>

#include "support/file_descriptor.h"

namespace zuzudid::support {

class LockFile {
 public:
  enum class Status {
    Held,    // this object holds the lock
    Busy,    // another holder (thread or process) has the file locked
    Failed,  // the file could not be created or opened (see error())
  };

  // One attempt to create (or open) and hold the file at path. Never waits.
  static LockFile tryAcquire(const std::filesystem::path& path);
  // Creates (or opens) the file at path and waits, asleep in the kernel, until this object holds
  // it: Held, or Failed when the file cannot be created or opened (never Busy). Waiters are woken
  // as soon as the holder lets go; there is no polling and no time limit.
  static LockFile acquire(const std::filesystem::path& path);

  LockFile() = default;
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();  // release()

  bool held() const { return static_cast<bool>(fd_); }
  Status status() const { return status_; }
  int error() const { return error_; }  // errno of a Failed attempt, 0 otherwise
  const std::filesystem::path& path() const { return path_; }

  // True when path names the very file this object holds.
  bool holds(const std::filesystem::path& path) const;

  // Deletes the file, then closes it. Does nothing when nothing is held.
  void release() noexcept;

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
  Status status_ = Status::Failed;
  int error_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;

  static LockFile take(const std::filesystem::path& path, bool wait);
};

// What happened to a lock file that a check met.
enum class StaleCheck {
  Absent,   // there is no such file
  Removed,  // nobody held it: it was a leftover and is deleted now
  Unheld,   // nobody holds it, but this account may not delete it (another account's leftover in
            // a sticky folder); like any leftover it blocks no one
  Held,     // someone holds it (this process counts too)
  Failed,   // it exists but could not be examined or deleted (errorOut says why)
};

// Deletes the file at path when nobody holds it. "Exists and cannot be deleted" because someone
// holds it is Held; Failed when it could not be examined. Never waits.
StaleCheck removeIfStale(const std::filesystem::path& path, int* errorOut = nullptr);

}  // namespace zuzudid::support
