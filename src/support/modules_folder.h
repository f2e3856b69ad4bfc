#pragma once
// Where the program's files live: the modules folder (the executable's folder) and the path of
// the configuration file "ServerConfiguration.con".
#include <string>
#include <string_view>

#include "settings/settings.h"

namespace zuzudid {

// The modules folder: the running executable's folder with exactly one trailing "/". Empty
// until ModulesFolder::Init runs at start-up, emptied again when start-up is undone; in
// between it never changes, so any thread may read it.
const std::string& vPastaModulos();

// The start-up operations of the application helper that this library owns (the whole helper,
// TApplicationUtil, is in shared/application_util.h; its Init calls this one).
struct ModulesFolder {
  // Sets vPastaModulos from /proc/self/exe.
  static void Init();
  // Sets vPastaModulos to the folder of exePath (tests and tools that stand in for another
  // executable).
  static void Init(std::string_view exePath);
  // Empties vPastaModulos (the unit's finalisation).
  static void Finalize();
};

// The configuration file's path for the executable's folder: the folder with a trailing "/",
// every path segment "/SERVIDOR/" (in any letter case) replaced by "/MODULOS/", then
// "ServerConfiguration.con". File names are case-sensitive here, so the rest of the path keeps
// its letters.
std::string fCaminhoArquivoConfiguracao();
std::string fCaminhoArquivoConfiguracao(std::string_view executableFolder);

namespace support {

// Full path of the running executable, from /proc/self/exe (read once; a " (deleted)" suffix
// is left off). Throws std::system_error when the link cannot be read. The settings layer
// below reads the link; this is the name the upper layers use.
using ::zuzudid::executablePath;

// vPastaModulos once start-up has set it, the executable's folder before that.
std::string modulesFolderOrExecutable();

// The folder part of a path with one trailing "/" ("/a/b/prog" -> "/a/b/"). A path without a
// "/" gives "./".
std::string folderOf(std::string_view path);

// The last component of a path ("/a/b/prog" -> "prog").
std::string fileNameOf(std::string_view path);

// True when path names something other than a folder (links followed), as Delphi's FileExists
// answers. An empty path names nothing.
bool fileExists(const std::string& path);

// text with one trailing "/" added when missing.
std::string withTrailingSlash(std::string_view text);

// text with one trailing "/" removed when present.
std::string withoutTrailingSlash(std::string_view text);

}  // namespace support
}  // namespace zuzudid
