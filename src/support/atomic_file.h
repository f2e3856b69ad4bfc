#pragma once
// Crash-safe replacement of a whole file, and the whole-file read that goes with it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zuzudid::support {

struct AtomicWriteOptions {
  // Permission bits. Without them the file keeps those of the file it replaces (0644 for a new
  // one; kSharedFileMode for a new shared one).
  std::optional<mode_t> mode;
  // A file the family's programs share in its folder (support/shared_files.h). A new file gets
  // the folder's group (and owner, for root) and mode 0660; a replaced file keeps its owner and
  // group, and its mode with group read/write added. An account that may not hand the file to
  // its owner (not root, not the owner) rewrites it in place instead of replacing it: the file
  // is group-writable, and replacing another account's file is refused in a sticky folder
  // anyway. That rewrite is one write of the whole text and a flush.
  bool sharedInFolder = false;
  // Flush the folder after the rename, so that the replacement itself survives a crash. Without
  // it the folder is flushed only when the file is new: a replacement lost in a crash leaves the
  // previous contents, whole.
  bool syncFolderEachTime = true;
  // The file must be new: an existing one is left as it is and the write fails with EEXIST.
  bool createOnly = false;
};

// Writes bytes to a new file beside path, flushes it to disk and renames it over path, so that a
// reader (or a crash) sees the old contents or the new ones, never a part. On failure the new
// file is removed, path is left as it was, and std::system_error is thrown with the errno of the
// failed step (its text names path). A crash between writing and renaming leaves the new file
// ("<path>.XXXXXX") behind; removeStaleTemporaries (shared_files.h) clears such leftovers.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes, const AtomicWriteOptions& options);
// The same with only the permission bits given.
void writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::optional<mode_t> mode = std::nullopt);

// The whole contents of the file at path; std::nullopt when it cannot be opened or read (errno
// says why).
std::optional<std::string> readWholeFile(const std::filesystem::path& path);

}  // namespace zuzudid::support
