// Output files appear whole or not at all: written beside the target, then renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "client_tool.h"

namespace zuzudid::client_tool {

namespace {
[[noreturn]] void cannotWrite(const std::filesystem::path& target, int error) {
  throw ToolError("Cannot write " + target.string() + ": " + std::strerror(error) + ".");
}
}  // namespace

ReplacingFile::ReplacingFile(std::filesystem::path target) : target_(std::move(target)) {
  std::string pattern = target_.string() + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) cannotWrite(target_, errno);
  fd_.reset(fd);
  temporary_ = name.data();
}

ReplacingFile::~ReplacingFile() {
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
}

void ReplacingFile::write(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd_.get(), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) cannotWrite(target_, n < 0 ? errno : EIO);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void ReplacingFile::commit() {
  // The result gets the usual mode of a new file. (Reading the mask means setting it: fine in
  // this single-threaded tool.)
  const mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(fd_.get(), 0666 & ~mask) != 0 || ::fsync(fd_.get()) != 0) cannotWrite(target_, errno);
  if (::rename(temporary_.c_str(), target_.c_str()) != 0) cannotWrite(target_, errno);
  temporary_.clear();
  fd_.reset();
  // The rename itself survives a crash once the folder is flushed.
  const std::filesystem::path folder = target_.has_parent_path() ? target_.parent_path() : ".";
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void writeFileReplacing(const std::filesystem::path& target, const std::vector<unsigned char>& bytes) {
  ReplacingFile file(target);
  file.write(bytes.data(), bytes.size());
  file.commit();
}

}  // namespace zuzudid::client_tool
