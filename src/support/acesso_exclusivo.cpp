/*
 * Coordinates exclusive operations among terminals and processes that share a system folder, using
 * lock files. TAcessoExclusivo takes the lock file named for one kind of operation after checking
 * a fixed list of blocking files. For most kinds it then also checks whether other processes still
 * hold sequence locks. Each process normally holds one numbered sequence lock in the lock folder
 * below its system folder, recorded in a process-wide registry. fSistemaLiberado reports the
 * system free when only the caller's own sequence locks are held. Replaced holders stay alive in
 * the registry until pFinalizaAcessoExclusivo and finalizeExclusiveAccess tear it down.
 */
#include "support/acesso_exclusivo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "support/development_tool.h"
#include "support/errors.h"
#include "support/log.h"
#include "support/manual_lock.h"
#include "support/modules_folder.h"
#include "support/shared_files.h"
#include "support/temp_names.h"
#include "text/text.h"

namespace zuzudid {
namespace {

namespace fs = std::filesystem;
using support::LockFile;
using support::StaleCheck;

// How many sequence numbers pTravaSequencial tries before it gives up.
constexpr std::int32_t kMaxSequenceNumber = 10000;
// Pause between the attempts to create a lock file refused for lack of permission.
constexpr auto kAccessDeniedPause = std::chrono::milliseconds(500);
// Four tries mean at most three 500 ms pauses, about 1.5 s, before a permission error is raised.
constexpr int kCreateAttempts = 4;

// Heading placed before a list entry's message, separated from it by two carriage returns.
constexpr std::string_view kAtencao = "ATENÇÃO\r\r";
constexpr std::string_view kMsgOutroProcesso = "Aguarde! Outro terminal está realizando um processo exclusivo";

// One file that blocks an exclusive operation while it is held or cannot be checked.
// onlyForBackupKinds limits the entry to the kinds that isBackupKind lists.
struct ExclusiveFile {
  std::string_view file;
  std::optional<std::string_view> message;  // none: blocks without a message
  bool onlyForBackupKinds = false;
};

// Checked in this order; the last blocking file with a message decides the message.
const ExclusiveFile kExclusiveFiles[] = {
    {"acessgbkpMarfel.bin",
     "Aguarde! O Marfel ZEQ está gerando backup neste momento. Enquanto que o backup não for finalizado não "
     "será possível entrar no sistema. Aguarde mais alguns instantes e tente novamente!"},
    {"acessgbkp.bin",
     "Aguarde! Outro terminal está gerando backup neste momento. Enquanto que o backup não for finalizado não "
     "será possível entrar no sistema. Aguarde mais alguns instantes e tente novamente!"},
    {"acessind.bin",
     "Aguarde! Outro terminal está reorganizando índices neste momento. Enquanto a reorganização não for "
     "finalizada não será possível entrar no sistema. Aguarde mais alguns instantes e tente novamente!"},
    {"acessrbkp.bin",
     "Aguarde! Outro terminal está restaurando backup neste momento. Enquanto a restauração do backup não for "
     "finalizada não será possível entrar no sistema. Aguarde mais alguns instantes e tente novamente!"},
    {"acessatu.bin",
     "Aguarde! Outro terminal está atualizando o sistema neste momento. Enquanto que a atualização não for "
     "finalizada não será possível entrar no sistema. Aguarde mais alguns instantes e tente novamente!"},
    {"acessout.bin", kMsgOutroProcesso},
    {"acessdiv.bin", kMsgOutroProcesso},
    {"aecri.bin", kMsgOutroProcesso},
    {"aetavolim.bin", "Aguarde! Outro terminal está incluindo uma empresa pelo cadastro Tavolim"},
    {"aePlanos.bin", std::nullopt},
    {"aeLibQuilda.bin",
     "Outro terminal ou sistema está utilizando neste momento a biblioteca de integração de outro produto "
     "da família.\rFeche esse produto em todos os terminais e interrompa o processo de integração que "
     "estiver em execução.\rDepois tente novamente.",
     true},
};

// The kinds for which the aeLibQuilda.bin entry is checked: backup, indexes, restore, update and
// Marfel backup.
bool isBackupKind(TTipoAcessoExclusivo t) {
  return t == TTipoAcessoExclusivo::aeGeraBkp || t == TTipoAcessoExclusivo::aeCriarIndices ||
         t == TTipoAcessoExclusivo::aeRestauraBkp || t == TTipoAcessoExclusivo::aeAtualiza ||
         t == TTipoAcessoExclusivo::aeGeraBkpMarfel;
}

// Kinds from aeCrip to aeTabTemporaria, and aeLibQuilda, skip the check for other processes.
bool skipsOtherProcessCheck(TTipoAcessoExclusivo t) {
  // Relies on the enumerators' declared order, so any kind declared between aeCrip and
  // aeTabTemporaria also skips the check.
  const int v = static_cast<int>(t);
  return (v >= static_cast<int>(TTipoAcessoExclusivo::aeCrip) &&
          v <= static_cast<int>(TTipoAcessoExclusivo::aeTabTemporaria)) ||
         t == TTipoAcessoExclusivo::aeLibQuilda;
}

// Held and Failed both block, so a file whose state could not be determined is treated as in use.
bool blocks(StaleCheck s) { return s == StaleCheck::Held || s == StaleCheck::Failed; }

// An empty string counts as blank, so fProcessoExclusivo logs nothing for it.
bool isBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// Empty is not decimal, so a name with no digits between prefix and ".bin" never counts as a
// sequence lock.
bool isDecimal(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The process-wide sequence locks. Declared so that the list outlives the objects in it.
struct ProcessLocks {
  // Guards travados only.
  std::mutex listMutex;
  std::vector<const TAcessoExclusivo*> travados;  // ListaArquivosTravados: holders of sequence locks
  // Guards sistema and earlier.
  std::mutex sistemaMutex;
  std::unique_ptr<TAcessoExclusivo> sistema;               // AcessoExclusivoSistema
  std::vector<std::unique_ptr<TAcessoExclusivo>> earlier;  // replaced by fDiretorioAcesso, still held

  // Holders are destroyed in the body, while travados and both mutexes still exist, because each
  // holder's destructor calls removeOwnSequenceLock.
  ~ProcessLocks() {
    earlier.clear();
    sistema.reset();
  }
};

ProcessLocks& processLocks() {
  // Function-local static, created on first use, so the registry exists before any holder
  // registers in it.
  static ProcessLocks locks;
  return locks;
}

void addOwnSequenceLock(const TAcessoExclusivo* holder) {
  auto& p = processLocks();
  std::lock_guard lock(p.listMutex);
  // Adding the same holder twice leaves a single entry.
  if (std::find(p.travados.begin(), p.travados.end(), holder) == p.travados.end()) p.travados.push_back(holder);
}

void removeOwnSequenceLock(const TAcessoExclusivo* holder) {
  auto& p = processLocks();
  std::lock_guard lock(p.listMutex);
  // Removes every entry for holder; for a holder not in the list it changes nothing.
  p.travados.erase(std::remove(p.travados.begin(), p.travados.end(), holder), p.travados.end());
}

// Takes a sequence lock in the lock folder of baseFolder and makes it the process's; on any
// error the process is left without one and the reason goes to the log.
void startSequenceLockIn(const std::string& baseFolder) {
  auto& p = processLocks();
  try {
    // The holder works in the lock folder, which is Temp/Acesso below baseFolder when a Temp
    // folder exists, and baseFolder itself otherwise.
    auto holder = std::make_unique<TAcessoExclusivo>(lockFolderOf(baseFolder));
    // Throws when no number up to kMaxSequenceNumber is free or when the folder refuses the file.
    // In that case the current holder is not replaced here.
    holder->pTravaSequencial("");
    std::lock_guard lock(p.sistemaMutex);
    // The previous holder moves to earlier rather than being destroyed, so its lock stays held
    // while the new one becomes current.
    if (p.sistema) p.earlier.push_back(std::move(p.sistema));
    p.sistema = std::move(holder);
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(p.sistemaMutex);
      // On failure the current holder is also moved aside. fAcessoExclusivoIniciado then reports
      // false, although the old lock is still held.
      if (p.sistema) p.earlier.push_back(std::move(p.sistema));
    }
    support::logMessage(support::LogPriority::Warning,
                        "Trava de sequência não obtida em \"" + baseFolder + "\": " + e.what());
  }
}

std::optional<std::string> findChildFolderIgnoringCase(const std::string& folder, std::string_view name) {
  std::error_code ec;
  // Tries the exact name first and scans for a case-insensitive match only when that fails. folder
  // must end in a slash, because the name is simply appended.
  if (fs::is_directory(folder + std::string(name), ec)) return std::string(name);
  std::vector<std::string> matches;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    std::error_code typeEc;
    if (text::asciiEqualsIgnoreCase(entry, name) && it->is_directory(typeEc)) matches.push_back(entry);
  }
  if (matches.empty()) return std::nullopt;
  // When several case variants exist, the lexically smallest wins, so every process picks the same
  // one. In ASCII uppercase sorts first, so TEMP wins over Temp.
  std::sort(matches.begin(), matches.end());
  return matches.front();
}

std::atomic<bool>& skippedForDevelopmentTool() {
  static std::atomic<bool> skipped{false};
  return skipped;
}

// The executable's file name without its last extension: App.exe gives App. A leading dot is kept,
// so .hidden stays whole.
std::string applicationTitle() {
  std::string name = support::fileNameOf(support::executablePath());
  const auto dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace

// ---- Lock file names -------------------------------------------------------------------------

std::string lockFileNameOf(TTipoAcessoExclusivo tipo, std::int32_t codEmp) {
  // Company codes below 1 add nothing: aeOutros with 12 gives acessout12.bin, and with 0 gives
  // acessout.bin. Only aeOutros and aeQuildaNFE use the code.
  const std::string e = codEmp >= 1 ? std::to_string(codEmp) : std::string();
  switch (tipo) {
    case TTipoAcessoExclusivo::aeGeraBkp:
      return "acessgbkp.bin";
    case TTipoAcessoExclusivo::aeCriarIndices:
      return "acessind.bin";
    case TTipoAcessoExclusivo::aeRestauraBkp:
      return "acessrbkp.bin";
    case TTipoAcessoExclusivo::aeAtualiza:
      return "acessatu.bin";
    case TTipoAcessoExclusivo::aeOutros:
      return "acessout" + e + ".bin";
    case TTipoAcessoExclusivo::aeDiversos:
      return "acessdiv.bin";
    case TTipoAcessoExclusivo::aeCrip:
      return "aecri.bin";
    case TTipoAcessoExclusivo::aeQuildaNFE:
      return "aeQUILDANFe" + e + ".bin";
    case TTipoAcessoExclusivo::aeQuildaCid:
      return "aecid.bin";
    case TTipoAcessoExclusivo::aeQuildaNBM:
      return "aenbm.bin";
    case TTipoAcessoExclusivo::aeTavolim:
      return "aetavolim.bin";
    case TTipoAcessoExclusivo::aePlanoContas:
      return "aePlanos.bin";
    case TTipoAcessoExclusivo::aeCheckTable:
      return "aechecktable.bin";
    case TTipoAcessoExclusivo::aeTabInconsistencias:
      return "aeTabInc.bin";
    case TTipoAcessoExclusivo::aeNFE_SATSC:
      return "aeNFE_SATSC.bin";
    case TTipoAcessoExclusivo::aeTabTemporaria:
      return "aeTabTemp.bin";
    case TTipoAcessoExclusivo::aeGeraBkpMarfel:
      return "acessgbkpMarfel.bin";
    case TTipoAcessoExclusivo::aeLibQuilda:
      return "aeLibQuilda.bin";
  }
  // Reached only for a value outside the enumerators, which yields an empty name.
  return {};
}

// ---- TAcessoExclusivo ------------------------------------------------------------------------

TAcessoExclusivo::TAcessoExclusivo(std::string_view prDiretorioSistema, std::string_view prNomeTabelaEsc,
                                   IDatabaseTable* prTabelaEsc)
    : wNomeTabela_(prNomeTabelaEsc),
      wTabela_(prTabelaEsc),
      wDirSistema_(support::withoutTrailingSlash(prDiretorioSistema)) {}

TAcessoExclusivo::~TAcessoExclusivo() {
  // The file is dealt with first; then this holder leaves travados, so isOwnSequenceLock no longer
  // calls into it.
  releaseLockFile();
  removeOwnSequenceLock(this);
}

void TAcessoExclusivo::releaseLockFile() noexcept {
  if (wArquivo_.held()) {
    wArquivo_.release();
    return;
  }
  // Not ours: delete it only when it is a leftover nobody holds.
  const std::string name = fNomeArquivo();
  // An empty name is skipped, and removeIfStale's verdict is not used here.
  if (!name.empty()) support::removeIfStale(wDirSistema_ + "/" + name);
}

std::string TAcessoExclusivo::fNomeArquivo() const {
  // A manual name, once fTravaManual has set it, overrides the kind for every later call on this
  // object.
  if (!wArqManual_.empty()) return wArqManual_;
  return lockFileNameOf(wTipoAE_, wCodEmp_);
}

std::string TAcessoExclusivo::fFileName() const { return wDirSistema_ + "/" + fNomeArquivo(); }

TAcessoExclusivo::CreateResult TAcessoExclusivo::createLockFile(const std::string& path) {
  lastCreateError_ = 0;
  // Each try overwrites wArquivo_. Only EACCES and EPERM are retried, after a 500 ms pause; any
  // other failure returns at once.
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    wArquivo_ = LockFile::tryAcquire(path);
    if (wArquivo_.held()) return CreateResult::Held;
    if (wArquivo_.status() == LockFile::Status::Failed) {
      const int e = wArquivo_.error();
      lastCreateError_ = e;
      if (e == EACCES || e == EPERM) {
        if (attempt < kCreateAttempts - 1) {
          std::this_thread::sleep_for(kAccessDeniedPause);
          continue;
        }
        // After the last permission failure the error escapes as GeneralError rather than
        // NotTaken, carrying the system's text and code.
        throw support::GeneralError("Não foi possível criar o arquivo \"" + path + "\". " +
                                    support::systemErrorText(e) + "\rSystem Error Code " + std::to_string(e) + " - " +
                                    support::systemErrorText(e));
      }
    }
    // Held by someone else, or a failure that waiting does not mend.
    return CreateResult::NotTaken;
  }
  return CreateResult::NotTaken;
}

bool TAcessoExclusivo::fTravaSistema(TTipoAcessoExclusivo prTipo) {
  // A lock this object already holds is given up first; dropping the handle would keep the old
  // file locked until the process ends.
  if (wArquivo_.held()) wArquivo_.release();
  wTipoAE_ = prTipo;
  lastCreateError_ = 0;
  bool ok = true;
  // Recorded so that finish can return the table to the open state it had on entry.
  const bool tableWasActive = wTabela_ != nullptr && wTabela_->Active();

  // Runs on success and on failure. On failure it drops a lock taken by this call. It also reopens
  // the table non-exclusive when a check left it exclusive or changed its open state; a table that
  // was closed on entry but found open is just closed.
  auto finish = [&] {
    if (!ok && wArquivo_.held()) wArquivo_.release();
    if (wTabela_ != nullptr) {
      const bool active = wTabela_->Active();
      if ((active && wTabela_->Exclusive()) || active != tableWasActive) {
        wTabela_->Close();
        wTabela_->SetExclusive(false);
        if (tableWasActive) wTabela_->Open();
      }
    }
  };

  try {
    // The blocking list is checked before this kind's own file is taken.
    if (fProcessoExclusivo()) ok = false;
    // aeOutros takes no file of its own and only runs the checks.
    if (ok && prTipo != TTipoAcessoExclusivo::aeOutros) {
      const std::string file = fFileName();
      // Our own file blocks when another holds it or its state cannot be determined.
      if (blocks(support::removeIfStale(file))) {
        ok = false;
      } else if (createLockFile(file) != CreateResult::Held) {
        ok = false;
      }
    }
    // Runs after this kind's own file is taken, and only for kinds that skipsOtherProcessCheck
    // does not exempt.
    if (ok && !skipsOtherProcessCheck(prTipo) && fAbertoEmOutroTerminal()) ok = false;
  } catch (...) {
    ok = false;
    try {
      finish();
    } catch (...) {
      // The first error is the one to report.
    }
    // The original exception goes on to the caller.
    throw;
  }
  finish();
  return ok;
}

bool TAcessoExclusivo::fTravaManual(std::string_view prNomeArq) {
  // The manual name stays on this object. Since fProcessoExclusivo returns false for a manual
  // name, only this file and the other-terminal check decide the result.
  wArqManual_ = support::manualLockFileName(prNomeArq);
  return fTravaSistema(TTipoAcessoExclusivo::aeTabInconsistencias);
}

void TAcessoExclusivo::pTravaSequencial(std::string_view prNomeArq) {
  // Numbers start at 1, and each number refused because another holds it moves on to the next. If
  // 1 and 2 are held elsewhere, the third try takes 3.
  wSequencial_ = 0;
  for (;;) {
    ++wSequencial_;
    if (wSequencial_ > kMaxSequenceNumber) {
      throw support::GeneralError("Nenhuma trava de sequência livre em \"" + wDirSistema_ + "\" até " +
                                  std::to_string(kMaxSequenceNumber));
    }
    if (fTravaManual(std::string(prNomeArq) + std::to_string(wSequencial_))) break;
    if (lastCreateError_ != 0) {
      // The folder does not take the file at all; a higher number will not change that.
      throw support::GeneralError("Não foi possível criar o arquivo \"" + fFileName() +
                                  "\": " + support::describeSystemError(lastCreateError_));
    }
  }
  // Registered only after success, so that isOwnSequenceLock counts this file as the process's
  // own.
  addOwnSequenceLock(this);
}

bool TAcessoExclusivo::fProcessoExclusivo() {
  // Manual locks skip both the blocking list and the requirement that the process hold a sequence
  // lock.
  if (!wArqManual_.empty()) return false;
  bool result = false;
  std::string message;
  // No early exit: every entry is checked, so a later blocking entry that has a message overwrites
  // an earlier one's message.
  for (const auto& entry : kExclusiveFiles) {
    if (entry.onlyForBackupKinds && !isBackupKind(wTipoAE_)) continue;
    if (blocks(support::removeIfStale(wDirSistema_ + "/" + std::string(entry.file)))) {
      result = true;
      if (entry.message) message = std::string(kAtencao) + std::string(*entry.message);
    }
  }
  // A process without its own sequence lock is refused too, unless it was skipped under a
  // development tool. This message replaces any message from the list.
  if (!fAcessoExclusivoIniciado() && !sequenceLockSkippedForDevelopmentTool()) {
    message =
        "ATENÇÃO\r\n\r\nNão foi possível manipular o diretório do sistema!\r\n"
        "Verifique as permissões para alteração da pasta \"" +
        support::modulesFolderOrExecutable() + "\".";
    result = true;
  }
  if (result) {
    // For aeLibQuilda the block is raised as an error instead of being returned as false.
    if (wTipoAE_ == TTipoAcessoExclusivo::aeLibQuilda) throw support::GeneralError(message);
    // Entries without a message, such as aePlanos.bin, block silently.
    if (!isBlank(message) && wMostraMensProcExcl_) support::logMessage(support::LogPriority::Warning, message);
  }
  return result;
}

bool TAcessoExclusivo::fAbertoEmOutroTerminal() {
  bool result = false;
  // Checked only when the file named wNomeTabela_ exists; otherwise the result stays false. The
  // result is true when fSistemaLiberado finds another process's sequence lock.
  if (support::fileExists(wNomeTabela_)) result = !fSistemaLiberado(wTabela_, wDirSistema_, FVerificaOutroSistema_);
  if (wMostraMens_ && result) {
    const std::string title = applicationTitle();
    const std::string exeName = support::fileNameOf(support::executablePath());
    // The clause about online integration is left out for Morvisk, with or without .exe.
    const std::string extra =
        (text::asciiEqualsIgnoreCase(exeName, "Morvisk.exe") || text::asciiEqualsIgnoreCase(exeName, "Morvisk"))
            ? std::string(".")
            : " assim como qualquer sistema que utilize integração online com o " + title;
    support::logMessage(support::LogPriority::Warning,
                        "Não é possível continuar pois existem outros terminais com o sistema aberto!\r\n\r\n"
                        "Para continuar é necessário que todos os usuários que estão utilizando o " +
                            title + " saiam de seus terminais" + extra);
  }
  return result;
}

bool TAcessoExclusivo::fProcessoCrip() {
  // Only probes the fixed file for this kind in the system folder; nothing is taken.
  return blocks(support::removeIfStale(wDirSistema_ + "/" + lockFileNameOf(TTipoAcessoExclusivo::aeCrip, 0)));
}

bool TAcessoExclusivo::fProcessoCheckTable() {
  return blocks(support::removeIfStale(wDirSistema_ + "/" + lockFileNameOf(TTipoAcessoExclusivo::aeCheckTable, 0)));
}

void TAcessoExclusivo::pFechaTabela() {
  if (wTabela_ != nullptr) wTabela_->Close();
}

std::string TAcessoExclusivo::fNomeArqTemp_Exclusivo(std::string_view prExtensao) {
  return fNomeArqTemp_Exclusivo(prExtensao, support::modulesFolderOrExecutable());
}

std::string TAcessoExclusivo::fNomeArqTemp_Exclusivo(std::string_view prExtensao, std::string_view folder) {
  support::SequenceDrawOptions options;
  // Draws are spaced 1 ms apart. Names take the form T<n> plus the extension, so n=42 with .db
  // gives T42.db.
  options.retryInterval = std::chrono::milliseconds(1);
  const std::string extension(prExtensao);
  return support::drawSequenceName(
      folder, "ArqTemp", [&](std::int64_t n) { return "T" + std::to_string(n) + extension; }, options);
}

std::string TAcessoExclusivo::fNomeArqTemp_Exclusivo(bool /*prDB*/) {
  // prDB is ignored; the extension is always .db.
  return fNomeArqTemp_Exclusivo(std::string_view(".db"));
}

// ---- The process's sequence lock -------------------------------------------------------------

TAcessoExclusivo* AcessoExclusivoSistema() {
  auto& p = processLocks();
  std::lock_guard lock(p.sistemaMutex);
  // The pointer stays valid until the holder is destroyed by pFinalizaAcessoExclusivo, or, once
  // replaced and moved to earlier, by finalizeExclusiveAccess.
  return p.sistema.get();
}

bool fAcessoExclusivoIniciado() { return AcessoExclusivoSistema() != nullptr; }

void pIniciaAcessoExclusivo(std::string_view prDiretorio) {
  // A given directory is used as it stands; an empty one means the executable's folder, which goes
  // through the development-tool check.
  if (!prDiretorio.empty()) {
    startSequenceLockIn(support::withTrailingSlash(prDiretorio));
    return;
  }
  std::string exe;
  try {
    exe = support::executablePath();
  } catch (const std::exception& e) {
    support::logMessage(support::LogPriority::Warning, std::string("Trava de sequência não obtida: ") + e.what());
    return;
  }
  startSequenceLockForExecutable(exe);
}

void startSequenceLockForExecutable(std::string_view executablePath) {
  // Nothing at all, and quietly: a debugged run must say what an ordinary one says.
  if (support::runningUnderDevelopmentTool()) {
    skippedForDevelopmentTool().store(true);
    return;
  }
  startSequenceLockIn(support::folderOf(executablePath));
}

bool sequenceLockSkippedForDevelopmentTool() { return skippedForDevelopmentTool().load(); }

void pFinalizaAcessoExclusivo() {
  auto& p = processLocks();
  std::unique_ptr<TAcessoExclusivo> gone;
  {
    std::lock_guard lock(p.sistemaMutex);
    gone = std::move(p.sistema);
  }
  // gone's destruction closes and deletes the lock file, outside the mutex.
}

void finalizeExclusiveAccess() {
  // Also clears the skip flag and destroys the replaced holders outside the mutex. Clearing
  // travados last drops any entry that a destructor did not remove.
  pFinalizaAcessoExclusivo();
  skippedForDevelopmentTool().store(false);
  auto& p = processLocks();
  std::vector<std::unique_ptr<TAcessoExclusivo>> earlier;
  {
    std::lock_guard lock(p.sistemaMutex);
    earlier.swap(p.earlier);
  }
  earlier.clear();
  std::lock_guard lock(p.listMutex);
  p.travados.clear();
}

bool isOwnSequenceLock(const std::string& path) {
  auto& p = processLocks();
  std::lock_guard lock(p.listMutex);
  // listMutex stays held while each holder's holds() is called.
  return std::any_of(p.travados.begin(), p.travados.end(),
                     [&](const TAcessoExclusivo* holder) { return holder->holds(path); });
}

// ---- Scans -----------------------------------------------------------------------------------

std::string lockFolderOf(std::string_view baseFolder) {
  // Without a Temp child (any case), the base folder itself is the lock folder. With one, an
  // existing Acesso child (any case) is reused, and otherwise Temp/Acesso is created; /srv/sys/
  // with TEMP/ gives /srv/sys/TEMP/Acesso/.
  std::string base = support::withTrailingSlash(baseFolder);
  const auto temp = findChildFolderIgnoringCase(base, "Temp");
  if (!temp) return base;
  const std::string tempFolder = base + *temp + "/";
  if (const auto acesso = findChildFolderIgnoringCase(tempFolder, "Acesso")) return tempFolder + *acesso + "/";
  // Every account that runs the family's programs from base takes its locks in there.
  try {
    support::createSharedFolder(tempFolder + "Acesso");
  } catch (const std::system_error& e) {
    throw support::GeneralError("Não foi possível criar a pasta \"" + tempFolder +
                                "Acesso\": " + support::describeSystemError(e.code().value()));
  }
  return tempFolder + "Acesso/";
}

bool fArquivoTravaEmUso(const std::string& prArquivo, std::string_view prPrefixo, bool prContaProprios,
                        std::string_view prDiretorioTrava) {
  const std::string name = support::fileNameOf(prArquivo);
  const std::string head = "ae" + std::string(prPrefixo);
  constexpr std::string_view tail = ".bin";
  // Accepts only names of the form ae, prefix, digits, .bin, without regard to case. With prefix
  // "", AE17.BIN gives 17, while ae.bin and aeX1.bin are rejected.
  if (name.size() < head.size() + tail.size() || !text::asciiEqualsIgnoreCase(name.substr(0, head.size()), head) ||
      !text::asciiEqualsIgnoreCase(name.substr(name.size() - tail.size()), tail)) {
    return false;
  }
  const std::string number = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (!isDecimal(number)) return false;
  // The process's own locks are answered by prContaProprios, without probing.
  if (isOwnSequenceLock(prArquivo)) return prContaProprios;
  // Taking it tells: a leftover is taken over and deleted again when probe goes away.
  TAcessoExclusivo probe(prDiretorioTrava);
  // The probe's fTravaManual fails while another process holds the file, so a failure means the
  // lock is in use.
  return !probe.fTravaManual(std::string(prPrefixo) + number);
}

bool fExisteTravaEmUso(std::string_view prBase, std::string_view prPrefixo, bool prContaProprios,
                       std::string_view prDiretorioTrava) {
  // An empty base means the modules folder, and an empty prDiretorioTrava means that base's lock
  // folder.
  const std::string base = prBase.empty() ? support::modulesFolderOrExecutable() : support::withTrailingSlash(prBase);
  const std::string lockFolder =
      prDiretorioTrava.empty() ? lockFolderOf(base) : support::withTrailingSlash(prDiretorioTrava);
  const std::string head = "ae" + std::string(prPrefixo);
  // Names are collected first and probed only after the listing, because probing can create and
  // delete files in the folder being listed.
  std::vector<std::string> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(lockFolder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= head.size() + 4 && text::asciiEqualsIgnoreCase(name.substr(0, head.size()), head) &&
        text::asciiEqualsIgnoreCase(name.substr(name.size() - 4), ".bin")) {
      candidates.push_back(name);
    }
  }
  for (const auto& name : candidates) {
    // Stops at the first lock found in use.
    if (fArquivoTravaEmUso(lockFolder + name, prPrefixo, prContaProprios, lockFolder)) return true;
  }
  return false;
}

std::string fDiretorioAcesso(IDatabaseTable* prTabela) {
  auto currentFolder = []() -> std::string {
    TAcessoExclusivo* sistema = AcessoExclusivoSistema();
    return sistema != nullptr ? support::withTrailingSlash(sistema->wDirSistema()) : std::string();
  };
  std::string p = currentFolder();
  // Without a table: the current holder's folder, or else the lock folder of the modules folder.
  if (prTabela == nullptr) return p.empty() ? lockFolderOf(support::modulesFolderOrExecutable()) : p;
  const std::string tableFile = support::withTrailingSlash(prTabela->DatabaseName()) + prTabela->TableName();
  // q is the folder that contains the table's folder, worked out from the table file's full path.
  const std::string q = support::folderOf(support::withoutTrailingSlash(support::folderOf(tableFile)));
  // A case-insensitive substring test: a current folder containing q is kept. Otherwise a new
  // sequence lock is started under q, and the old holder moves to earlier.
  if (p.empty() || text::asciiUpper(p).find(text::asciiUpper(q)) == std::string::npos) {
    pIniciaAcessoExclusivo(q);
    p = currentFolder();
    // Without a sequence lock under q the scan still needs a folder to look in.
    if (p.empty()) p = lockFolderOf(q);
  }
  return support::withTrailingSlash(p);
}

bool fSistemaLiberado(IDatabaseTable* prTabela, std::string_view prDiretorio, bool prVerificaOutroSistema) {
  // With prVerificaOutroSistema it looks in the lock folder of prDiretorio; otherwise it looks
  // where fDiretorioAcesso points, which may start a sequence lock.
  const std::string lockFolder =
      prVerificaOutroSistema ? lockFolderOf(support::withTrailingSlash(prDiretorio)) : fDiretorioAcesso(prTabela);
  // The empty prefix matches every sequence lock, and the process's own locks are not counted, so
  // a process that is alone finds the system free.
  return !fExisteTravaEmUso(prDiretorio, "", false, lockFolder);
}

}  // namespace zuzudid
