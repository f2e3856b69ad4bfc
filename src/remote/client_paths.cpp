#include "remote/client_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "remote/errors.h"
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

void checkPfxFile(const std::string& path, std::uint64_t maxBytes) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return;
  if (!S_ISREG(st.st_mode))
    throw ELinhaCertificado("O caminho do arquivo PFX \"" + path + "\" não indica um arquivo comum.");
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes)
    throw ELinhaCertificado("O arquivo PFX \"" + path + "\" tem " + std::to_string(st.st_size) +
                            " bytes, mais que o limite de " + std::to_string(maxBytes) +
                            " bytes (configuração MAX_PFX_BYTES).");
}

}  // namespace zuzudid::remote
