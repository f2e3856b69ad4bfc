/*
 * Replaces a file whole by writing a temporary sibling made with mkostemp, giving it its owner,
 * group and mode, flushing it, then renaming it over the target (or hard-linking it, for
 * create-only) and flushing the folder when needed. A shared file owned by another account is
 * instead overwritten in place. readWholeFile reads a file back in 64 KiB chunks. Interrupted
 * reads and writes are retried.
 */
#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "support/file_descriptor.h"
#include "support/shared_files.h"

namespace zuzudid::support {
namespace {

[[noreturn]] void fail(const std::filesystem::path& path, int errnum) {
  throw std::system_error(errnum, std::generic_category(), path.string());
}

// 0 or the errno of the failed write.
int writeAll(int fd, std::string_view bytes, off_t offset) {
  // pwrite at explicit offsets loops over short writes: with 10 bytes, a first write of 6 is
  // followed by one of 4 at offset + 6.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

void syncFolder(const std::filesystem::path& folder) {
  // Best effort: a folder that cannot be opened is skipped and the fsync result is not checked.
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

// The whole text over the file's own bytes, then cut to its length and flushed.
void rewriteInPlace(const std::filesystem::path& path, std::string_view bytes) {
  FileDescriptor file(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() < 0) fail(path, errno);
  if (const int e = writeAll(file.get(), bytes, 0); e != 0) fail(path, e);
  // Without the cut, a 60-byte text over a 100-byte file would leave the old bytes 60..99 behind.
  if (::ftruncate(file.get(), static_cast<off_t>(bytes.size())) != 0) fail(path, errno);
  if (::fsync(file.get()) != 0) fail(path, errno);
  if (file.close() != 0) fail(path, errno);
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& options) {
  std::filesystem::path folder = path.parent_path();
  // A bare name such as "x.ini" has an empty parent, so the current folder is used for stat,
  // mkostemp and the folder flush.
  if (folder.empty()) folder = ".";
  struct stat existing {};
  const bool exists = ::stat(path.c_str(), &existing) == 0;
  const uid_t self = ::geteuid();
  if (options.createOnly && exists) fail(path, EEXIST);

  struct stat folderStat {};
  if (options.sharedInFolder) {
    if (::stat(folder.c_str(), &folderStat) != 0) fail(path, errno);
    // Only a regular file owned by another account, written by a non-root account, takes the
    // in-place path.
    if (exists && S_ISREG(existing.st_mode) && self != 0 && self != existing.st_uid) {
      rewriteInPlace(path, bytes);
      return;
    }
  }

  // An explicit mode wins; otherwise an existing file keeps its bits (with the shared bits added
  // when shared), and a new one gets 0644 or kSharedFileMode.
  mode_t bits = options.sharedInFolder ? kSharedFileMode : 0644;
  if (options.mode) {
    bits = *options.mode;
  } else if (exists) {
    bits = existing.st_mode & 07777;
    if (options.sharedInFolder) bits |= kSharedFileMode;
  }

  // The temporary sits in the target's folder, so the rename never crosses filesystems.
  std::string tmpl = path.string() + ".XXXXXX";
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) fail(path, errno);
  FileDescriptor closer(fd);
  const std::string tempPath = tmpl;
  // The temporary is unlinked before the throw, and closer closes the descriptor while the
  // exception unwinds.
  auto failAndClean = [&](int errnum) {
    ::unlink(tempPath.c_str());
    fail(path, errnum);
  };

  if (options.sharedInFolder) {
    if (exists) {
      // Whoever replaces it, the file stays whose it was.
      (void)::fchown(fd, self == 0 ? existing.st_uid : static_cast<uid_t>(-1), existing.st_gid);
    } else {
      shareWithFolder(fd, folderStat);
    }
  }
  if (::fchmod(fd, bits) != 0) failAndClean(errno);
  if (const int e = writeAll(fd, bytes, 0); e != 0) failAndClean(e);
  if (::fsync(fd) != 0) failAndClean(errno);
  if (closer.close() != 0) failAndClean(errno);
  if (options.createOnly) {
    // link() refuses an existing target, where rename() would replace it.
    if (::link(tempPath.c_str(), path.c_str()) != 0) failAndClean(errno);
    ::unlink(tempPath.c_str());
  } else if (::rename(tempPath.c_str(), path.c_str()) != 0) {
    failAndClean(errno);
  }

  // A new name is always flushed into its folder; a replacement is flushed only when
  // syncFolderEachTime asks for it.
  if (options.syncFolderEachTime || !exists) syncFolder(folder);
}

std::optional<std::string> readWholeFile(const std::filesystem::path& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // An empty file yields an empty string, not std::nullopt.
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, std::optional<mode_t> mode) {
  // The other options keep their defaults: not shared, folder flushed each time, not create-only.
  AtomicWriteOptions options;
  options.mode = mode;
  writeFileAtomically(path, bytes, options);
}

}  // namespace zuzudid::support
