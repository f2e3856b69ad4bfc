#pragma once
// An owned file descriptor: closed when the owner goes, unless released first.
#include <unistd.h>

#include <utility>

namespace zuzudid::support {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Gives the descriptor up without closing it (the caller closes it, and sees how that went).
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace zuzudid::support
