#pragma once
// Exclusive access between the programs of the product family that share one installation
// folder (often over a network share), built on lock files (support/lock_file.h):
//
//  - the sequence lock: every running process holds one numbered file "ae1.bin", "ae2.bin", ...
//    in the lock folder, so a process can tell whether others are running;
//  - typed locks: a process running an exclusive operation (backup, index rebuild, restore,
//    update, ...) holds that operation's file, and every process checks these files first;
//  - manual locks: a short critical section held on "ae<name>.bin".
//
// The daemon has no desktop: a message that the family's desktop programs show in a box is
// written to the log instead (support/log.h), with the same text.
//
// Lock folder of a base folder D: D + "Temp/Acesso/" when D has a folder "Temp" (its name is
// matched without regard to letter case, so the daemon's "temp/" counts; "Acesso" is created
// when missing), else D itself.
//
// Objects are not thread-safe; one object belongs to one thread. The process-wide sequence lock
// and the list of this process's sequence lock files are guarded.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/lock_file.h"

namespace zuzudid {

enum class TTipoAcessoExclusivo : int {
  aeGeraBkp = 0,
  aeCriarIndices = 1,
  aeRestauraBkp = 2,
  aeAtualiza = 3,
  aeOutros = 4,  // only checks; never creates a file
  aeDiversos = 5,
  aeCrip = 6,
  aeQuildaNFE = 7,
  aeQuildaCid = 8,
  aeQuildaNBM = 9,
  aeTavolim = 10,
  aePlanoContas = 11,
  aeCheckTable = 12,
  aeTabInconsistencias = 13,
  aeNFE_SATSC = 14,
  aeTabTemporaria = 15,
  aeGeraBkpMarfel = 16,
  aeLibQuilda = 17,
};

// The desktop database table a lock request may be tied to: only its open state, exclusive mode,
// folder and table name are used. The family's desktop programs implement it; the daemon has
// none.
class IDatabaseTable {
 public:
  virtual ~IDatabaseTable() = default;
  virtual bool Active() const = 0;
  virtual void Open() = 0;
  virtual void Close() = 0;
  virtual bool Exclusive() const = 0;
  virtual void SetExclusive(bool exclusive) = 0;
  // Folder of the table's file, with or without a trailing "/".
  virtual std::string DatabaseName() const = 0;
  // The table's file name in that folder.
  virtual std::string TableName() const = 0;
};

class TAcessoExclusivo {
 public:
  // prDiretorioSistema: folder of the lock files (one trailing "/" is dropped).
  // prNomeTabelaEsc: full name of a table file whose existence enables the check for other
  // running processes. prTabelaEsc: borrowed, may be null.
  explicit TAcessoExclusivo(std::string_view prDiretorioSistema, std::string_view prNomeTabelaEsc = {},
                            IDatabaseTable* prTabelaEsc = nullptr);
  // Closes the lock file and deletes fFileName() when nobody else holds it; leaves the list of
  // this process's sequence locks.
  virtual ~TAcessoExclusivo();
  TAcessoExclusivo(const TAcessoExclusivo&) = delete;
  TAcessoExclusivo& operator=(const TAcessoExclusivo&) = delete;

  // Takes the lock of a kind: true when it was taken (for aeOutros: when nothing stands in the
  // way). False when another process runs an exclusive operation, holds the file, or (for most
  // kinds) other processes of the system are running. Throws support::GeneralError when the
  // lock file is refused for lack of permission four times in a row, and for aeLibQuilda when
  // something blocks.
  bool fTravaSistema(TTipoAcessoExclusivo prTipo);
  // Manual lock "ae<prNomeArq>.bin" (lower case; "aeTabInc.bin" for an empty name).
  bool fTravaManual(std::string_view prNomeArq);
  // Takes the first free sequence lock prNomeArq + 1, 2, ... and records it as this process's.
  // Throws support::GeneralError when none can be taken.
  void pTravaSequencial(std::string_view prNomeArq);

  // True when another process runs an exclusive operation (and the message, if any, is logged).
  virtual bool fProcessoExclusivo();
  // True when other processes of the system are running (needs the table file).
  bool fAbertoEmOutroTerminal();
  // Delete "aecri.bin" / "aechecktable.bin" when nobody holds it; true when it still exists.
  virtual bool fProcessoCrip();
  virtual bool fProcessoCheckTable();
  // Closes the table, when one is set.
  void pFechaTabela();

  // wDirSistema + "/" + fNomeArquivo().
  std::string fFileName() const;
  // The lock file's name: wArqManual when set, else the file of the last kind requested.
  std::string fNomeArquivo() const;

  // A new temporary file name "T" + number + prExtensao from SEQTMP.INI in the modules folder,
  // under the manual lock "ArqTemp" (retried every 1 ms).
  static std::string fNomeArqTemp_Exclusivo(std::string_view prExtensao);
  // (A literal would otherwise pick the Boolean overload below.)
  static std::string fNomeArqTemp_Exclusivo(const char* prExtensao) {
    return fNomeArqTemp_Exclusivo(std::string_view(prExtensao));
  }
  // The same with SEQTMP.INI in folder.
  static std::string fNomeArqTemp_Exclusivo(std::string_view prExtensao, std::string_view folder);
  // The same with extension ".db" (the argument is not used).
  static std::string fNomeArqTemp_Exclusivo(bool prDB);

  // Properties.
  bool MostraMensagem() const { return wMostraMens_; }
  void MostraMensagem(bool value) { wMostraMens_ = value; }
  bool MostraMensagemProcessoExcl() const { return wMostraMensProcExcl_; }
  void MostraMensagemProcessoExcl(bool value) { wMostraMensProcExcl_ = value; }
  std::int32_t CodEmp() const { return wCodEmp_; }
  void CodEmp(std::int32_t value) { wCodEmp_ = value; }
  bool VerificaOutroSistema() const { return FVerificaOutroSistema_; }
  void VerificaOutroSistema(bool value) { FVerificaOutroSistema_ = value; }

  const std::string& wDirSistema() const { return wDirSistema_; }
  const std::string& wArqManual() const { return wArqManual_; }
  const std::string& wNomeTabela() const { return wNomeTabela_; }
  TTipoAcessoExclusivo wTipoAE() const { return wTipoAE_; }
  std::int32_t wSequencial() const { return wSequencial_; }
  bool held() const { return wArquivo_.held(); }
  // True when path names the file this object holds.
  bool holds(const std::string& path) const { return wArquivo_.holds(path); }

 private:
  enum class CreateResult { Held, NotTaken };
  CreateResult createLockFile(const std::string& path);
  void releaseLockFile() noexcept;

  support::LockFile wArquivo_;
  TTipoAcessoExclusivo wTipoAE_ = TTipoAcessoExclusivo::aeOutros;
  std::string wNomeTabela_;
  IDatabaseTable* wTabela_ = nullptr;
  bool wMostraMens_ = true;
  bool wMostraMensProcExcl_ = true;
  std::int32_t wCodEmp_ = 0;
  std::int32_t wSequencial_ = 0;
  bool FVerificaOutroSistema_ = false;
  std::string wDirSistema_;
  std::string wArqManual_;
  // errno of the last failed creation of a lock file (0: none failed, or someone held it).
  int lastCreateError_ = 0;
};

// The lock file of a kind ("acessgbkp.bin", ...); codEmp >= 1 is added to the names of
// aeOutros and aeQuildaNFE.
std::string lockFileNameOf(TTipoAcessoExclusivo tipo, std::int32_t codEmp);

// ---- The process's sequence lock -------------------------------------------------------------

// The process's sequence lock object; null until start-up took it, and null when taking it
// failed. Valid until pFinalizaAcessoExclusivo.
TAcessoExclusivo* AcessoExclusivoSistema();
bool fAcessoExclusivoIniciado();

// Takes a new process-wide sequence lock in the lock folder of prDiretorio (an earlier one stays
// held until finalisation). Without a folder: in the executable's folder, unless the process
// runs under a development tool (support/development_tool.h), when nothing is done. Errors are
// swallowed (the process then runs without a sequence lock); the log says why.
void pIniciaAcessoExclusivo(std::string_view prDiretorio = {});
// The same for a stand-in executable path (the start-up steps and tests use this).
void startSequenceLockForExecutable(std::string_view executablePath);
// Releases (closes and deletes) the process's sequence lock and forgets it.
void pFinalizaAcessoExclusivo();
// The unit's finalisation: pFinalizaAcessoExclusivo, then the earlier sequence locks kept by
// fDiretorioAcesso, then the list of this process's lock files.
void finalizeExclusiveAccess();

// True when start-up left the sequence lock out because the process runs under a debugger or
// valgrind. Nothing failed then: checks of other programs' exclusive operations do not report
// the system folder as unusable, as they do when taking the lock failed.
bool sequenceLockSkippedForDevelopmentTool();

// ---- Scans -----------------------------------------------------------------------------------

// The lock folder of a base folder (with a trailing "/"), creating "Acesso" when "Temp" exists.
std::string lockFolderOf(std::string_view baseFolder);

// True when some "ae" + prPrefixo + <number> + ".bin" in the lock folder is held by another
// process; leftovers met on the way are deleted. prBase defaults to the executable's folder and
// prDiretorioTrava to prBase's lock folder; files this process holds count as prContaProprios.
bool fExisteTravaEmUso(std::string_view prBase, std::string_view prPrefixo, bool prContaProprios,
                       std::string_view prDiretorioTrava = {});
// For one such file (full name).
bool fArquivoTravaEmUso(const std::string& prArquivo, std::string_view prPrefixo, bool prContaProprios,
                        std::string_view prDiretorioTrava);
// True when no other process of the system runs for the table.
bool fSistemaLiberado(IDatabaseTable* prTabela, std::string_view prDiretorio, bool prVerificaOutroSistema);
// The lock folder for the table's system (with a trailing "/"); may take a new process-wide
// sequence lock there.
std::string fDiretorioAcesso(IDatabaseTable* prTabela);

// Whether a file is one of this process's sequence locks.
bool isOwnSequenceLock(const std::string& path);

}  // namespace zuzudid
