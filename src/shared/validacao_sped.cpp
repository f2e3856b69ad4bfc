/*
 * Exchanges work with a separate validator program through files in a shared folder and keeps that
 * program's executable current. Jobs are written as one-line JSON files in a per-computer-and-user
 * subfolder, answers are read back as JSON from the main folder, and marker files there switch off
 * window hiding or updates. DownloadNovaVersao runs fPrecisaAtualizar, which limits itself through
 * a status file and leaves the published MD5 in publishedMd5_ for the download to reuse. The
 * replacement happens under a named lock, using renames that never overwrite. IniciaValidacaoSped
 * optionally updates, then starts the validator unless its guard is held.
 */
#include "shared/validacao_sped.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "settings/settings.h"
#include "shared/https_client.h"
#include "shared/regional_settings.h"
#include "shared/system_info.h"
#include "shared/unificado.h"
#include "shared/windows_functions_zeq.h"
#include "support/acesso_exclusivo.h"
#include "support/atomic_file.h"
#include "support/errors.h"
#include "support/modules_folder.h"
#include "text/text.h"

namespace zuzudid::shared {

namespace fs = std::filesystem;

namespace {

// Names of files inside the main folder, paths on the download server and the lock name. The files
// named by kShowWindow and kNoUpdate act only by existing, and their contents are never read.
constexpr const char* kValidator = "devedav.exe";
constexpr const char* kDownloading = "devedav.exe.tmp";
constexpr const char* kPrevious = "devedav.exe.old";
constexpr const char* kStatus = "spedstatus.zeq";
constexpr const char* kShowWindow = "naoesconder.zeq";
constexpr const char* kNoUpdate = "naoatualizar.zeq";
constexpr const char* kMayClose = "devefechar.txt";
constexpr const char* kExePath = "/ondrel/devedav.exe";
constexpr const char* kMd5Path = "/ondrel/devedav.md5";
constexpr const char* kLockName = "attspedzeq";

// Any error, such as missing permission, counts as absent because the error code is swallowed.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Failures are ignored here; a folder that could not be made shows up when writeFile throws for a
// file inside it.
void createFolder(const std::string& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
}

void writeFile(const std::string& path, std::string_view bytes) {
  // Rewritten in place, not replaced: the file keeps the owner that the family's other programs
  // share it with.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  // A failed write or flush leaves the stream failed, so the single check below covers both. errno
  // is copied before building the message can change it.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) {
    const int err = errno;
    throw std::runtime_error("Não foi possível gravar o arquivo " + path + ": " + support::describeSystemError(err));
  }
}

// A rename that, like the platform the family's programs come from, never replaces an
// existing file.
bool renameNoReplace(const std::string& from, const std::string& to) {
  // With RENAME_NOREPLACE the call fails when the target exists, so callers must unlink the target
  // beforehand.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// The folder part of a path, with its separator ("/" or "\").
std::string folderPart(const std::string& path) {
  // For "C:\prog\a.exe" this gives "C:\prog\", and a path without a separator gives an empty
  // string.
  const auto sep = path.find_last_of("/\\");
  return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

// A missing or null key gives an empty string. Numbers, booleans and objects come back as JSON
// text, so a value of 5 reads as "5".
std::string jsonText(const nlohmann::json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// Accepts integers, floats truncated toward zero (2.9 gives 2) and numeric strings. Anything else,
// or a string that stoll throws on, yields def.
std::int64_t jsonInt(const nlohmann::json& o, const char* key, std::int64_t def) {
  const auto it = o.find(key);
  if (it == o.end()) return def;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number()) return static_cast<std::int64_t>(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return def;
    }
  }
  return def;
}

// Only a JSON true, or the string "true" in any case, counts as true.
bool jsonBool(const nlohmann::json& o, const char* key) {
  const auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_string()) return text::equalsIgnoreCase(it->get<std::string>(), "true");
  return false;
}

// Only lower-case digits pass, matching the form fMD5Arquivo returns, which is why the published
// text is lower-cased first.
bool isMd5Hex(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string trimmedLower(const std::string& s) { return text::asciiLower(text::trimView(s, " \t\r\n")); }

// The CA file, and the proxy when it has a port.
HttpsOptions downloadOptions(const std::string& caFile, const TProxy& proxy) {
  HttpsOptions options;
  options.caFile = caFile;
  // Without a positive port the proxy fields are not used, whatever bdUsaProxy says.
  if (proxy.bdPorta > 0) {
    options.proxyHost = proxy.bdHost;
    options.proxyPort = proxy.bdPorta;
    options.proxyUser = proxy.bdUserName;
    options.proxyPassword = proxy.bdPassword;
  }
  return options;
}

}  // namespace

TUtilValidacaoSped::TUtilValidacaoSped() : PastaModulos(support::modulesFolderOrExecutable()) {
  try {
    UpdateUrl = currentSettings().validatorUpdateUrl;
  } catch (const SettingsError&) {
    UpdateUrl.clear();  // a bad configuration downloads nothing; the service reports it at start
  }
  while (!UpdateUrl.empty() && UpdateUrl.back() == '/') UpdateUrl.pop_back();
}

std::string TUtilValidacaoSped::GetPastaPrincipal() const {
  // The folder name is appended directly to PastaModulos, so that value must end with a separator.
  // Each call makes sure the folder exists.
  std::string folder = PastaModulos + "validacao_sped/";
  createFolder(folder);
  return folder;
}

std::string TUtilValidacaoSped::GetPastaUsuario(const std::string& prPCName, const std::string& prWinUser) const {
  const std::string pc = prPCName.empty() ? TWindowsFunctions_ZEQ::getPCname() : prPCName;
  const std::string user = prWinUser.empty() ? TWindowsFunctions_ZEQ::getWinUser() : prWinUser;
  // Empty arguments fall back to this computer and user, so "PC1" and "ana" give "<main>PC1_ana/".
  std::string folder = GetPastaPrincipal() + pc + "_" + user + "/";
  createFolder(folder);
  return folder;
}

std::string TUtilValidacaoSped::fRotinaTexto(TTipoSped prRotina) {
  switch (prRotina) {
    case TTipoSped::tsECD:
      return "ecd";
    case TTipoSped::tsECF:
      return "ecf";
    case TTipoSped::tsFiscal:
      return "fiscal";
    case TTipoSped::tsContribuicoes:
      return "fiscal_contribuicoes";
  }
  // Reached only for a value outside the four enumerators, giving an empty routine name.
  return {};
}

void TUtilValidacaoSped::SalvarArquivoValidacaoSped(const TDadosValidacao& d, const std::string& prPCName,
                                                    const std::string& prWinUser) const {
  const RegionalSettings settings = currentRegionalSettings();
  nlohmann::ordered_json job;
  job["id"] = d.Id;
  job["arquivo_importacao"] = d.ArquivoImportacao;
  job["caminho_programa"] = folderPart(d.CaminhoPrograma);
  job["pasta_arquivos"] = d.PastaPDF;
  job["rotina"] = fRotinaTexto(d.Rotina);
  // Hiding is on unless the marker file exists in the main folder, so creating that file makes the
  // validator show its window.
  job["esconder"] = !exists(GetPastaPrincipal() + kShowWindow);
  job["caminho_arquivos_anteriores"] = d.CaminhoArquivosAnteriores;
  job["cnpj"] = fRemoveCaracteresEspeciais(d.CNPJ);
  // Both dates use the regional settings read once at the start of this call.
  job["data_inicial"] = dateToStr(d.DataIncial, settings);
  job["data_final"] = dateToStr(d.DataFinal, settings);
  // One line of ANSI text; characters outside the code page are escaped by the JSON writer
  // so nothing is lost on the way.
  std::string line;
  const std::string readable = job.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The first dump keeps non-ASCII text as UTF-8 and is converted when every character fits the
  // ANSI code page. Otherwise the second dump escapes every non-ASCII character, leaving pure
  // ASCII.
  line = text::isAnsiRepresentable(readable) ? text::utf8ToAnsi(readable)
                                             : job.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  // The file is named after Id, so a second job with the same Id overwrites the first.
  writeFile(GetPastaUsuario(prPCName, prWinUser) + std::to_string(d.Id) + ".json", line + "\r\n");
}

// Reads only the first *.json in case-blind name order and leaves it in place; NomeArquivo tells
// the caller which file it was. A read or parse failure returns trNenhum, with NomeArquivo already
// set.
TRetornoValidacaoSped TUtilValidacaoSped::LerRetornoValidacaoSped() const {
  TRetornoValidacaoSped r;
  const std::string main = GetPastaPrincipal();
  const auto files = fListaArquivos(main + "*.json");
  if (files.empty()) return r;
  r.NomeArquivo = files.front();
  std::optional<std::string> read = support::readWholeFile(r.NomeArquivo);
  if (!read) return r;
  std::string content = std::move(*read);
  // Text without the mark is taken as ANSI and converted, so both encodings reach the parser as
  // UTF-8.
  if (content.rfind("\xEF\xBB\xBF", 0) == 0)
    content.erase(0, 3);  // UTF-8 with a byte-order mark
  else
    content = text::ansiToUtf8(content);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception&) {
    return r;
  }
  if (!doc.is_object()) return r;
  r.Computador = jsonText(doc, "computer");
  r.Usuario = jsonText(doc, "user");
  const std::int64_t idStatus = jsonInt(doc, "id_status", 0);
  // A positive id_status marks a status message. Otherwise date_reboot wins, then an id of 0 or
  // more marks a job result, and anything else stays trNenhum.
  if (idStatus <= 0) {
    const std::string reboot = jsonText(doc, "date_reboot");
    if (!reboot.empty()) {
      r.TipoRetorno = TTipoRetorno::trDataReboot;
      // A date that iso8601ToUtc cannot read becomes 0 instead of failing.
      r.DataReboot = iso8601ToUtc(reboot).value_or(0);
    } else if (jsonInt(doc, "id", -1) >= 0) {
      r.TipoRetorno = TTipoRetorno::trRegistro;
      r.Id = static_cast<std::int32_t>(jsonInt(doc, "id", 0));
      r.Ok = jsonBool(doc, "ok");
      const std::string file = jsonText(doc, "arquivo");
      // The answer's file name is taken relative to the main folder.
      if (!file.empty()) r.CaminhoPDF = main + file;
      r.Erro = jsonText(doc, "erro");
      r.ErroCompleto = jsonText(doc, "erro_completo");
    }
  } else {
    r.TipoRetorno = TTipoRetorno::trStatus;
    r.Id = static_cast<std::int32_t>(idStatus);
    r.Status = jsonText(doc, "status");
  }
  return r;
}

void TUtilValidacaoSped::AvisaSpedQuePodeFechar(const std::string& prPCName, const std::string& prWinUser) const {
  writeFile(GetPastaUsuario(prPCName, prWinUser) + kMayClose, "");
}

void TUtilValidacaoSped::pCriaArquivosExemplo() const {
  const std::string main = GetPastaPrincipal();
  for (const char* sw : {kShowWindow, kNoUpdate}) {
    const std::string example = main + "_" + sw;
    if (!exists(main + sw) && !exists(example)) writeFile(example, "");
  }
}

bool TUtilValidacaoSped::fPrecisaAtualizar() {
  const std::string main = GetPastaPrincipal();
  // Cleared first so a hash from an earlier check is never reused by the download.
  publishedMd5_.clear();
  if (exists(main + kNoUpdate)) return false;
  if (UpdateUrl.empty()) return false;  // no download server configured
  // A missing validator always needs a download and skips the hourly limit below.
  if (!exists(main + kValidator)) return true;
  const RegionalSettings settings = currentRegionalSettings();
  const TDateTime now = text::nowLocal();
  {
    if (std::optional<std::string> read = support::readWholeFile(main + kStatus)) {
      std::string last = std::move(*read);
      while (!last.empty() && (last.back() == '\n' || last.back() == '\r')) last.pop_back();
      const auto when = strToDateTime(text::ansiToUtf8(last), settings);
      // When hoursBetween gives 1 or less since the recorded time, no request is made. An
      // unreadable date falls through to a new check.
      if (when && hoursBetween(*when, now) <= 1) return false;
    }
  }
  // The time is recorded before the request, so even a failed request holds off the next check.
  writeFile(main + kStatus, text::utf8ToAnsi(dateTimeToStr(now, settings)));
  const HttpsOptions options = downloadOptions(CaFile, Proxy);
  publishedMd5_ = httpsGetText(UpdateUrl + kMd5Path, options);
  // The raw server text is compared, so a differing or malformed text counts as an update. The
  // hash is checked for form only before replacement.
  return fMD5Arquivo(main + kValidator) != publishedMd5_;
}

void TUtilValidacaoSped::DownloadNovaVersao() {
  // Example marker files appear even when no update follows.
  pCriaArquivosExemplo();
  if (!fPrecisaAtualizar()) return;
  const std::string main = GetPastaPrincipal();
  const HttpsOptions options = downloadOptions(CaFile, Proxy);
  TAcessoExclusivo lock(PastaModulos);
  // Only a caller whose fTravaManual succeeds downloads; the others wait in the loop below.
  if (lock.fTravaManual(kLockName)) {
    const std::string exe = main + kValidator, tmp = main + kDownloading, old = main + kPrevious;
    try {
      ::unlink(tmp.c_str());
      // Any earlier partial download was unlinked first, so this file holds only the new bytes.
      httpsDownload(UpdateUrl + kExePath, tmp, options);
      // Nothing replaces the validator unless it is the published file.
      const std::string published =
          trimmedLower(publishedMd5_.empty() ? httpsGetText(UpdateUrl + kMd5Path, options) : publishedMd5_);
      if (!isMd5Hex(published)) throw std::runtime_error("MD5 publicado inválido");
      if (fMD5Arquivo(tmp) != published) throw std::runtime_error("MD5 do arquivo baixado não confere");
      ::chmod(tmp.c_str(), 0755);
      // The current validator moves to the .old name first because renameNoReplace refuses an
      // existing target. Between the two renames no validator exists, which the catch block
      // repairs.
      if (exists(exe)) {
        ::unlink(old.c_str());
        if (!renameNoReplace(exe, old)) throw std::runtime_error("rename " + exe);
      }
      if (!renameNoReplace(tmp, exe)) throw std::runtime_error("rename " + tmp);
    } catch (...) {
      // Bring the previous version back where none is in place; the failure goes no further.
      if (exists(old)) renameNoReplace(old, exe);
      ::unlink(tmp.c_str());
    }
  } else {
    // Another program is downloading: wait until it is done.
    while (!lock.fTravaManual(kLockName)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void TUtilValidacaoSped::IniciaValidacaoSped(bool prPodeBaixar) {
  if (prPodeBaixar) DownloadNovaVersao();
  // While the guard is held the validator is not started a second time.
  if (sysinfo::guardHeld(GuardName)) return;
  TWindowsFunctionsZEQ::RunExe(std::vector<std::string>{GetPastaPrincipal() + kValidator}, 0, false);
}

TUtilValidacaoSped& UtilValidacaoSped() {
  // A function-local static, built on the first call with initialisation that C++ makes
  // thread-safe; its constructor reads the settings at that moment.
  static TUtilValidacaoSped instance;
  return instance;
}

}  // namespace zuzudid::shared
