#pragma once
// Paths that clients send. They are written on Windows machines ("C:\Certificados\a.pfx",
// "\\server\share\a.pfx"); the PATH_MAP setting maps such prefixes onto local folders.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zuzudid::remote {

using PathMap = std::vector<std::pair<std::string, std::string>>;

// True for a path in Windows form: a drive ("C:\...", "C:/...") or a UNC path ("\\server\...").
bool isWindowsPath(std::string_view path);

// A local path for the client's path. A path in Windows form takes the longest prefix of the
// map that it starts with (letter case and the kind of slash do not count), that prefix is
// replaced by the local folder and the rest's "\" become "/". A Windows path that no prefix
// covers throws ELinhaCertificado; any other path is returned as it is.
std::string translateClientPath(std::string_view clientPath, const PathMap& map);

// Checks that a PFX path names a regular file of at most maxBytes. A path that names nothing
// passes (the signer reports the missing file in its own words); a directory, device, FIFO or
// socket, or a larger file, throws ELinhaCertificado.
void checkPfxFile(const std::string& path, std::uint64_t maxBytes);

}  // namespace zuzudid::remote
