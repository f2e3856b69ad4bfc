/*
 * Helpers the family's programs call at start-up: regional-settings checks that only report,
 * command-line parameter lookups over /proc/self/cmdline, file version lookup and dotted version
 * comparison. Each parameter lookup has an overload over a caller's list. The overload without a
 * list feeds it from processParameters(), so every such call reads the command line again. Version
 * comparison splits both texts with the local splitAt and then compares them part by part.
 */
#include "shared/application_util.h"

#include "shared/executable_file.h"
#include "shared/package_database.h"
#include "shared/regional_settings.h"
#include "shared/text_helpers.h"
#include "support/atomic_file.h"
#include "support/log.h"
#include "support/modules_folder.h"
#include "text/text.h"

namespace zuzudid::shared {

namespace {

// Splits at every occurrence of sep and keeps empty parts: "1..2" with "." gives "1", "", "2", and
// a trailing separator gives a trailing empty part. An empty sep could never advance the search,
// so the whole text comes back as one part.
std::vector<std::string> splitAt(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    parts.emplace_back(text);
    return parts;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, pos - start));
    start = pos + sep.size();
  }
}

}  // namespace

void debugOutput(std::string_view text) { support::logMessage(support::LogPriority::Info, text); }

void TApplicationUtil::Init() { ::zuzudid::ModulesFolder::Init(); }

bool TApplicationUtil::checaInformacoesRegionaisCorretas() {
  const bool ok = currentRegionalSettings() == expectedRegionalSettings();
  debugOutput(ok ? "TApplicationUtil.checaInformacoesRegionaisCorretas: Informações corretas"
                 : "TApplicationUtil.checaInformacoesRegionaisCorretas: Informações incorretas");
  return ok;
}

bool TApplicationUtil::trocaInformacoesRegionaisParaCorretas() {
  // 50 is only the number written in the message; no change is attempted.
  constexpr int kNotSupported = 50;
  debugOutput("TApplicationUtil.trocaInformacoesRegionaisParaCorretas: Não foi possível efetuar a troca. Resultado: " +
              std::to_string(kNotSupported) +
              " (não disponível no Linux: as configurações regionais vêm da localidade do sistema, LANG, LC_TIME "
              "e LC_NUMERIC; para as do Brasil, defina LANG=pt_BR.UTF-8)");
  return false;
}

bool TApplicationUtil::FechaAplicacoesPorMensagem(unsigned /*prMsg*/) { return false; }

std::vector<std::string> TApplicationUtil::processParameters() {
  const std::string raw = support::readWholeFile("/proc/self/cmdline").value_or(std::string());
  std::vector<std::string> args;
  std::size_t start = 0;
  // The kernel ends every argument with a NUL, so after the last one start passes the end and the
  // loop stops. A file that cannot be read counts as empty and yields no arguments.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

bool TApplicationUtil::fTemParametroEXE(std::string_view prParametro) {
  return fTemParametroEXE(prParametro, processParameters());
}

bool TApplicationUtil::fTemParametroEXE(std::string_view prParametro, const std::vector<std::string>& params) {
  return fIndiceParametroEXE(prParametro, params) != -1;
}

int TApplicationUtil::fIndiceParametroEXE(std::string_view prParametro) {
  return fIndiceParametroEXE(prParametro, processParameters());
}

int TApplicationUtil::fIndiceParametroEXE(std::string_view prParametro, const std::vector<std::string>& params) {
  for (std::size_t i = 0; i < params.size(); ++i)
    if (text::equalsIgnoreCase(params[i], prParametro)) return static_cast<int>(i) + 1;
  return -1;
}

std::string TApplicationUtil::fGetParametroExe(std::string_view prParametro) {
  return fGetParametroExe(prParametro, processParameters());
}

std::string TApplicationUtil::fGetParametroExe(std::string_view prParametro, const std::vector<std::string>& params) {
  const std::string wanted = text::unicodeUpper(prParametro);
  for (const auto& p : params) {
    // A substring match of the two upper-cased texts, so "/Porta=80" matches "porta". The first
    // matching parameter decides even when it has no "=", which then yields an empty text rather
    // than a search of later parameters.
    if (text::unicodeUpper(p).find(wanted) == std::string::npos) continue;
    const std::size_t eq = p.find('=');
    if (eq == std::string::npos) return {};
    const std::size_t second = p.find('=', eq + 1);
    return p.substr(eq + 1, second == std::string::npos ? std::string::npos : second - eq - 1);
  }
  return {};
}

std::string TApplicationUtil::getVersaoArquivo(const std::string& prFile) {
  if (const auto v = readPeFileVersion(prFile)) {
    return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->release) + "." +
           std::to_string(v->build);
  }
  std::optional<std::string> text = readElfPackageVersion(prFile);
  // The package database is asked only when neither the version resource nor the package note
  // gives a version.
  if (!text) {
    if (const auto package = dpkg::PackageDatabase().owner(prFile)) text = package->version;
  }
  return text ? fourNumberVersion(*text) : std::string();
}

bool TApplicationUtil::fVersaoMaior(std::string_view prVersaoAntiga, std::string_view prVersaoNova,
                                    std::string_view prSeparador) {
  const auto oldParts = splitAt(prVersaoAntiga, prSeparador);
  const auto newParts = splitAt(prVersaoNova, prSeparador);
  // A version with more parts counts as newer before any value is compared: "2.0" against "1.0.0"
  // returns true. Equal versions return false.
  if (oldParts.size() < newParts.size()) return true;
  if (oldParts.size() > newParts.size()) return false;
  for (std::size_t i = 0; i < oldParts.size(); ++i) {
    // Parts are compared as the integers GetStrToInt gives, and the first part that differs
    // decides.
    const int o = TStrings_Padrao_ZEQ_Unificado::GetStrToInt(oldParts[i]);
    const int n = TStrings_Padrao_ZEQ_Unificado::GetStrToInt(newParts[i]);
    if (o < n) return true;
    if (n < o) return false;
  }
  return false;
}

}  // namespace zuzudid::shared
