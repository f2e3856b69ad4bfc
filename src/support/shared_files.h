#pragma once
// Files that the programs of the family share in one folder, whichever account runs them:
// SEQTMP.INI, its lock file, the sequence and typed lock files, and the lock folder
// "temp/Acesso/". Every such file belongs to its folder's group and is readable and writable
// by owner and group whatever the umask; what root creates goes to the folder's owner and
// group, so that a run as root never leaves behind a file the service's account cannot use.
// Modes are set on the descriptor (fchmod/fchown), never through a path.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace zuzudid::support {

inline constexpr mode_t kSharedFileMode = 0660;
// Set-group-ID, so that what is created inside takes the folder's group.
inline constexpr mode_t kSharedFolderMode = 02770;

// Gives the file (or folder) open on fd, which this process has just created inside a folder
// whose stat is `folder`, that folder's group — and its owner as well when this process runs
// as root — then `mode`. Best effort: a change the system refuses (an account that is not a
// member of the folder's group) is left out and the file stays usable by its owner.
void shareWithFolder(int fd, const struct stat& folder, mode_t mode = kSharedFileMode);

// Creates the folder `path` shared in the same way (kSharedFolderMode, the parent's group, and
// the parent's owner when root). An existing folder is left as it is. Throws std::system_error.
void createSharedFolder(const std::filesystem::path& path);

// Deletes the temporaries "<file>.XXXXXX" that a process which died while replacing `file`
// left beside it, when they are older than `olderThan`; returns how many went. A temporary in
// use by a live replacement is seconds old at most, so it is never touched.
std::size_t removeStaleTemporaries(const std::filesystem::path& file, std::chrono::seconds olderThan);

}  // namespace zuzudid::support
