#pragma once
// Paths that clients send. They are written on Windows machines ("C:\Certificados\a.pfx",
// "\\server\share\a.pfx"); the PATH_MAP setting maps such prefixes onto local folders. PFX
// files are read only from the folders the settings allow.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/file_descriptor.h"

namespace zuzudid::remote {

using PathMap = std::vector<std::pair<std::string, std::string>>;

// True for a path in Windows form: a drive ("C:\...", "C:/...") or a UNC path ("\\server\...").
bool isWindowsPath(std::string_view path);

// A local path for the client's path. A path in Windows form takes the longest prefix of the
// map that it starts with (letter case and the kind of slash do not count), that prefix is
// replaced by the local folder and the rest's "\" become "/". A Windows path that no prefix
// covers throws ELinhaCertificado; any other path is returned as it is.
std::string translateClientPath(std::string_view clientPath, const PathMap& map);

// Where PFX files may come from: the folders of PFX_FOLDERS and the local folders of PATH_MAP.
struct PfxRules {
  PathMap pathMap;
  std::vector<std::string> folders;  // PFX_FOLDERS
  std::uint64_t maxBytes = 0;        // MAX_PFX_BYTES
};

// A PFX file a client named, open and checked. The file stays open while the object lives, and
// path() names the open file itself ("/proc/self/fd/N"): whatever is done to the name after the
// check (a file swapped in, a link planted), the file that was checked is the one read.
class PfxFile {
 public:
  PfxFile(PfxFile&& other) noexcept = default;
  PfxFile& operator=(PfxFile&&) = delete;
  PfxFile(const PfxFile&) = delete;
  const std::string& path() const { return path_; }
  // Where the open file lies (links resolved): what the client named, as the server sees it.
  const std::string& resolvedPath() const { return resolvedPath_; }

 private:
  friend PfxFile openPfxFile(std::string_view clientPath, const PfxRules& rules);
  explicit PfxFile(int fd);
  support::FileDescriptor fd_;
  std::string path_;
  std::string resolvedPath_;
};

// Opens the PFX file of a certificate line: the client's path is mapped (translateClientPath),
// resolved ("." and ".." taken out, symbolic links followed to their targets) and must then lie
// beneath one of the allowed folders (resolved the same way); the file is opened without
// following a last link, and the open file must be a regular file of at most maxBytes whose
// own path still lies beneath an allowed folder.
// Throws ELinhaCertificado: the PATH_MAP message for a Windows path that no prefix covers;
// for everything else that cannot be used (missing, outside the folders, a folder, a device or
// FIFO, too large, unreadable) the one message of pfxRefusal, which does not tell these apart.
PfxFile openPfxFile(std::string_view clientPath, const PfxRules& rules);

// The message of a PFX file that cannot be used, whatever the reason.
std::string pfxRefusal(std::string_view clientPath, std::uint64_t maxBytes);

}  // namespace zuzudid::remote
