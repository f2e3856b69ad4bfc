#include "litepdf/output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "litepdf/errors.h"

namespace zuzudid::litepdf {

namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

} // namespace

FileSink::FileSink(const std::string& path) : path_(path) {
  if (path.empty() || path.back() == '/') throw LibraryError(kErrorInvalidParameter, "The output file name is empty");
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string pattern = directoryOf(path) + "/." + base + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  fd_ = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd_ < 0) throwSystemError(errno, "Failed to create '" + path + "'", kErrorWriteFault);
  tempPath_ = buf.data();
  // mkstemp makes the file private; a saved document gets the usual permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  (void)::fchmod(fd_, 0666 & ~mask);
  buffer_.reserve(kWriteBuffer);
}

FileSink::~FileSink() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
}

void FileSink::writeAll(const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError(errno, "Failed to write '" + path_ + "'", kErrorWriteFault);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void FileSink::flushBuffer() {
  writeAll(buffer_.data(), buffer_.size());
  buffer_.clear();
}

void FileSink::write(const void* data, std::size_t len) {
  const auto* p = static_cast<const char*>(data);
  // Large pieces (the document's own bytes) go straight through; small ones are gathered.
  if (len >= kWriteBuffer / 2) {
    flushBuffer();
    writeAll(p, len);
    return;
  }
  if (buffer_.size() + len > kWriteBuffer) flushBuffer();
  buffer_.append(p, len);
}

void FileSink::commit() {
  flushBuffer();
  if (::fsync(fd_) != 0) throwSystemError(errno, "Failed to write '" + path_ + "'", kErrorWriteFault);
  if (::close(fd_) != 0) {
    fd_ = -1;
    throwSystemError(errno, "Failed to write '" + path_ + "'", kErrorWriteFault);
  }
  fd_ = -1;
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    throwSystemError(errno, "Failed to create '" + path_ + "'", kErrorWriteFault);
  }
  committed_ = true;
  // Make the new name durable too.
  const int dir = ::open(directoryOf(path_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

void MemorySink::write(const void* data, std::size_t len) {
  if (used_ + len > capacity_) throw LibraryError(kErrorInsufficientBuffer, "The output buffer is too small");
  std::memcpy(data_ + used_, data, len);
  used_ += len;
}

} // namespace zuzudid::litepdf
