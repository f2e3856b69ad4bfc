// Output files appear whole or not at all: written beside the target, then renamed over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client_tool.h"

namespace zuzudid::client_tool {

namespace {
std::string errnoText(int code) { return std::strerror(code); }

class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
    path_ = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) {
      int code = errno;
      path_.clear();
      throw ToolError("Cannot create a file in " + folder.string() + ": " + errnoText(code) + ".");
    }
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void closeFile() {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw ToolError("Cannot write " + path_ + ": " + errnoText(errno) + ".");
  }
  void keep() { path_.clear(); }

 private:
  std::string path_;
  int fd_ = -1;
};
}  // namespace

void writeFileReplacing(const std::filesystem::path& target, const std::vector<unsigned char>& bytes) {
  TempFile temp(target);
  const unsigned char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(temp.fd(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ToolError("Cannot write " + target.string() + ": " + errnoText(errno) + ".");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // mkstemp makes the file private; the result gets the usual mode of a new file. (Reading the
  // mask means setting it: fine in this single-threaded tool.)
  mode_t mask = ::umask(0);
  ::umask(mask);
  if (::fchmod(temp.fd(), 0666 & ~mask) != 0 || ::fsync(temp.fd()) != 0)
    throw ToolError("Cannot write " + target.string() + ": " + errnoText(errno) + ".");
  temp.closeFile();
  if (::rename(temp.path().c_str(), target.c_str()) != 0)
    throw ToolError("Cannot write " + target.string() + ": " + errnoText(errno) + ".");
  temp.keep();
}

}  // namespace zuzudid::client_tool
