#include "litepdf/output.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "litepdf/errors.h"

namespace zuzudid::litepdf {

namespace {

constexpr std::size_t kWriteBuffer = 1 << 20;

// Six characters for a temporary name beside the output, from the kernel's random source.
std::string randomSuffix() {
  static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[6];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwSystemError(errno, "No random numbers for a temporary name", kErrorWriteFault);
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (const unsigned char b : bytes) out += letters[b % (sizeof letters - 1)];
  return out;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileSink::FileSink(const std::string& path) : path_(path) {
  if (path.empty() || path.back() == '/') throw LibraryError(kErrorInvalidParameter, "The output file name is empty");
  const auto slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string prefix = directoryOf(path) + "/." + base + ".";
  // The mode is given at creation, so the file gets the usual permissions (0666 less the
  // process's umask, which is never touched: other threads create files at the same time).
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string candidate = prefix + randomSuffix();
    fd_.reset(::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd_) {
      tempPath_ = candidate;
      buffer_.reserve(kWriteBuffer);
      return;
    }
    if (errno != EEXIST) throwSystemError(errno, "Failed to create '" + path + "'", kErrorWriteFault);
  }
  throwSystemError(EEXIST, "Failed to create '" + path + "'", kErrorWriteFault);
}

FileSink::~FileSink() {
  fd_.reset();  // closed before the unfinished file goes
  if (!committed_ && !tempPath_.empty()) ::unlink(tempPath_.c_str());
}

void FileSink::writeAll(const char* p, std::size_t left) {
  while (left > 0) {
    const ssize_t n = ::write(fd_.get(), p, left);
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
  // No fsync: the server's outputs are scratch files read back and deleted within the call,
  // and the rename alone already keeps a partial document from ever having the final name.
  // A write is complete only once its close succeeded.
  if (fd_.close() != 0) throwSystemError(errno, "Failed to write '" + path_ + "'", kErrorWriteFault);
  if (::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    throwSystemError(errno, "Failed to create '" + path_ + "'", kErrorWriteFault);
  }
  committed_ = true;
}

void MemorySink::write(const void* data, std::size_t len) {
  if (used_ + len > capacity_) throw LibraryError(kErrorInsufficientBuffer, "The output buffer is too small");
  std::memcpy(data_ + used_, data, len);
  used_ += len;
}

}  // namespace zuzudid::litepdf
