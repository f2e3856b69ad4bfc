#include "support/atomic_file.h"

#include "support/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace zuzudid::support {
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  mode_t bits = 0644;
  struct stat existing {};
  if (mode) {
    bits = *mode;
  } else if (::stat(path.c_str(), &existing) == 0) {
    bits = existing.st_mode & 07777;
  }

  std::string tmpl = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  FileDescriptor closer(fd);
  const std::string tempPath = tmpl;
  auto fail = [&](int errnum) {
    ::unlink(tempPath.c_str());
    throw std::system_error(errnum, std::generic_category(), path.string());
  };

  if (::fchmod(fd, bits) != 0) fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(closer.release()) != 0) fail(errno);
  if (::rename(tempPath.c_str(), path.c_str()) != 0) fail(errno);

  // Make the rename itself durable.
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

}  // namespace zuzudid::support
