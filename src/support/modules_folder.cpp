/*
 * Keeps the modules folder in one function-local string, which ModulesFolder::Init fills with the
 * executable's folder plus "/" and Finalize empties. The other functions derive paths from that
 * string or from the executable's path: splitting a folder from a file name, adding or dropping a
 * trailing slash, and finding the configuration file.
 */
#include "support/modules_folder.h"

#include "text/text.h"

#include <sys/stat.h>

namespace zuzudid {
namespace {

// The string is a function-local static, so it exists before any caller uses it, whatever order
// static objects are initialised in.
std::string& modulesFolderStorage() {
  static std::string folder;
  return folder;
}

}  // namespace

namespace support {

std::string modulesFolderOrExecutable() {
  const std::string& modules = modulesFolderStorage();
  if (!modules.empty()) return modules;
  return folderOf(executablePath());
}

std::string folderOf(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "./";
  return std::string(path.substr(0, slash + 1));
}

std::string fileNameOf(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string withTrailingSlash(std::string_view text) {
  std::string out(text);
  if (out.empty() || out.back() != '/') out += '/';
  return out;
}

std::string withoutTrailingSlash(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace support

const std::string& vPastaModulos() { return modulesFolderStorage(); }

void ModulesFolder::Init() { Init(support::executablePath()); }

void ModulesFolder::Init(std::string_view exePath) {
  modulesFolderStorage() = support::withTrailingSlash(support::folderOf(exePath));
}

void ModulesFolder::Finalize() { modulesFolderStorage().clear(); }

std::string fCaminhoArquivoConfiguracao() {
  return fCaminhoArquivoConfiguracao(support::folderOf(support::executablePath()));
}

// Example: "/opt/Servidor/bin" becomes "/opt/Servidor/bin/", and its upper-case copy has
// "/SERVIDOR/" at index 4. So out takes "/opt", then "/MODULOS/", then "bin/", giving
// "/opt/MODULOS/bin/ServerConfiguration.con".
std::string fCaminhoArquivoConfiguracao(std::string_view executableFolder) {
  constexpr std::string_view kFrom = "/SERVIDOR/";
  constexpr std::string_view kTo = "/MODULOS/";
  const std::string folder = support::withTrailingSlash(executableFolder);
  // Matches are found in the upper-case copy, but the text appended to out comes from folder, so
  // only the replaced segments change case; the indexes agree because the copy keeps each byte at
  // its place.
  const std::string upper = text::asciiUpper(folder);
  std::string out;
  std::size_t pos = 0;
  // Left to right, each match consumed whole, as a replace-all over the text does.
  for (;;) {
    const auto hit = upper.find(kFrom, pos);
    if (hit == std::string::npos) break;
    out.append(folder, pos, hit - pos);
    out += kTo;
    pos = hit + kFrom.size();
  }
  out.append(folder, pos, std::string::npos);
  return out + "ServerConfiguration.con";
}

}  // namespace zuzudid
