#include "remote/client_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "remote/errors.h"
#include "support/owned_ptr.h"
#include "text/text.h"

namespace zuzudid::remote {
namespace {

bool isSlash(char c) { return c == '\\' || c == '/'; }

// The path with "/" turned to "\" and ASCII letters upper-cased, for prefix comparison.
std::string comparable(std::string_view path) {
  std::string out = text::asciiUpper(path);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

}  // namespace

bool isWindowsPath(std::string_view p) {
  if (p.size() >= 2 && isSlash(p[0]) && isSlash(p[1])) return true;
  return p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
         isSlash(p[2]);
}

std::string translateClientPath(std::string_view clientPath, const PathMap& map) {
  if (!isWindowsPath(clientPath)) return std::string(clientPath);
  const std::string path = comparable(clientPath);
  const std::pair<std::string, std::string>* best = nullptr;
  std::size_t bestLength = 0;
  for (const auto& entry : map) {
    std::string prefix = comparable(entry.first);
    if (!prefix.empty() && prefix.back() != '\\') prefix += '\\';
    if (path.compare(0, prefix.size(), prefix) == 0 && prefix.size() > bestLength) {
      best = &entry;
      bestLength = prefix.size();
    }
  }
  if (best == nullptr)
    throw ELinhaCertificado("O caminho \"" + std::string(clientPath) +
                            "\" não corresponde a nenhuma pasta do servidor (configuração PATH_MAP).");
  std::string local = best->second;
  if (!local.empty() && local.back() != '/') local += '/';
  for (char c : clientPath.substr(bestLength)) local += (c == '\\') ? '/' : c;
  return local;
}

namespace {

// The resolved form of a path (no ".", "..", or links), or "" when it names nothing.
std::string resolved(const std::string& path) {
  const support::OwnedPtr<char, std::free> real(::realpath(path.c_str(), nullptr));
  return real ? std::string(real.get()) : std::string();
}

bool beneath(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The allowed folders as they resolve now; folders that do not exist allow nothing.
std::vector<std::string> allowedFolders(const PfxRules& rules) {
  std::vector<std::string> out;
  for (const std::string& folder : rules.folders)
    if (std::string r = resolved(folder); !r.empty()) out.push_back(std::move(r));
  for (const auto& entry : rules.pathMap)
    if (std::string r = resolved(entry.second); !r.empty()) out.push_back(std::move(r));
  return out;
}

bool beneathAny(const std::string& path, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders)
    if (beneath(path, folder)) return true;
  return false;
}

std::string openFilePath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

std::string pfxRefusal(std::string_view clientPath, std::uint64_t maxBytes) {
  return "O arquivo PFX \"" + std::string(clientPath) +
         "\" não pode ser usado: o servidor só lê arquivos PFX comuns, de até " + std::to_string(maxBytes) +
         " bytes, das pastas das configurações PFX_FOLDERS e PATH_MAP.";
}

PfxFile::PfxFile(int fd) : fd_(fd), path_(openFilePath(fd)) {}

PfxFile openPfxFile(std::string_view clientPath, const PfxRules& rules) {
  const std::string local = translateClientPath(clientPath, rules.pathMap);
  // Every refusal below reads the same: the answer must not tell the caller what is on the
  // server's disk (whether a file exists, what it is, how large it is).
  const auto refuse = [&] { return EArquivoPfxRecusado(pfxRefusal(clientPath, rules.maxBytes)); };
  const std::vector<std::string> folders = allowedFolders(rules);
  const std::string real = resolved(local);
  if (real.empty() || !beneathAny(real, folders)) throw refuse();
  // O_NOFOLLOW: a link put in place of the checked name is not followed; O_NONBLOCK: a FIFO
  // does not hold the call.
  const int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw refuse();
  PfxFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > rules.maxBytes)
    throw refuse();
  // A folder on the way may have been swapped for a link between the check and the open: the
  // open file's own path decides.
  char opened[PATH_MAX + 1];
  const ssize_t n = ::readlink(file.path().c_str(), opened, PATH_MAX);
  if (n <= 0) throw refuse();
  file.resolvedPath_.assign(opened, static_cast<std::size_t>(n));
  if (!beneathAny(file.resolvedPath_, folders)) throw refuse();
  return file;
}

}  // namespace zuzudid::remote
