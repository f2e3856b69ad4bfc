/*
 * Tests the exclusive-access lock files taken through LockFile in a system folder. Each process
 * first takes a numbered sequence lock with pIniciaAcessoExclusivo, the lowest free one among
 * ae1.bin, ae2.bin and so on. TAcessoExclusivo then takes typed or manual lock files and refuses
 * when files held by others block it, logging a Portuguese message. Children run with "sequence"
 * print their lock's path and hold it until their stdin closes, which stands in for other
 * terminals; "crash-sequence" leaves its file behind. Files nobody holds are treated as leftovers
 * and deleted.
 */
#include "support/acesso_exclusivo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "common/child_process.h"
#include "common/test_common.h"
#include "support/errors.h"
#include "support/log.h"
#include "support/modules_folder.h"

namespace zuzudid {
namespace {

using support::LockFile;
using support::ScopedLogCapture;
using testcommon::ChildProcess;
using testcommon::fileExists;
using testcommon::ScratchFolder;
using testcommon::writeFile;

// Logged when another process holds the backup lock, acessgbkp.bin.
const std::string kBackupMessage =
    "ATENÇÃO\r\rAguarde! Outro terminal está gerando backup neste momento. Enquanto que o backup não for "
    "finalizado não será possível entrar no sistema. Aguarde mais alguns instantes e tente novamente!";
// Logged when another process holds the index lock, acessind.bin.
const std::string kIndexMessage =
    "ATENÇÃO\r\rAguarde! Outro terminal está reorganizando índices neste momento. Enquanto a reorganização "
    "não for finalizada não será possível entrar no sistema. Aguarde mais alguns instantes e tente novamente!";

// Keeps only the texts of the captured entries, in order, for whole-list comparisons.
std::vector<std::string> loggedTexts(const ScopedLogCapture& capture) {
  std::vector<std::string> texts;
  for (const auto& e : capture.entries()) texts.push_back(e.text);
  return texts;
}

// Most checks need the process's sequence lock (without it every exclusive-process check says
// the system folder cannot be used); each test gets its own in a scratch folder.
class ExclusiveAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the first taker in the scratch folder this process gets ae1.bin, so children there get
    // ae2.bin.
    pIniciaAcessoExclusivo(dir.path());
    ASSERT_TRUE(fAcessoExclusivoIniciado());
  }
  // Releases the process-wide sequence lock so the next test starts without one.
  void TearDown() override { finalizeExclusiveAccess(); }
  ScratchFolder dir;
};

// Open and Close only flip active, so a test can see what state a lock left the table in.
class FakeTable : public IDatabaseTable {
 public:
  bool active = false;
  bool exclusive = false;
  std::string folder;
  std::string name;
  bool Active() const override { return active; }
  void Open() override { active = true; }
  void Close() override { active = false; }
  bool Exclusive() const override { return exclusive; }
  void SetExclusive(bool value) override { exclusive = value; }
  std::string DatabaseName() const override { return folder; }
  std::string TableName() const override { return name; }
};

TEST(ExclusiveAccessNames, LockFileOfEachKind) {
  struct Case {
    TTipoAcessoExclusivo kind;
    std::int32_t codEmp;
    const char* file;
  };
  using T = TTipoAcessoExclusivo;
  // codEmp is appended for aeOutros (7) and aeQuildaNFE (12); 0 and -1 add nothing, and aeDiversos
  // ignores its 3.
  const Case cases[] = {
      {T::aeGeraBkp, 0, "acessgbkp.bin"},
      {T::aeCriarIndices, 0, "acessind.bin"},
      {T::aeRestauraBkp, 0, "acessrbkp.bin"},
      {T::aeAtualiza, 0, "acessatu.bin"},
      {T::aeOutros, 0, "acessout.bin"},
      {T::aeOutros, 7, "acessout7.bin"},
      {T::aeDiversos, 3, "acessdiv.bin"},
      {T::aeCrip, 0, "aecri.bin"},
      {T::aeQuildaNFE, 0, "aeQUILDANFe.bin"},
      {T::aeQuildaNFE, 12, "aeQUILDANFe12.bin"},
      {T::aeQuildaCid, 0, "aecid.bin"},
      {T::aeQuildaNBM, 0, "aenbm.bin"},
      {T::aeTavolim, 0, "aetavolim.bin"},
      {T::aePlanoContas, 0, "aePlanos.bin"},
      {T::aeCheckTable, 0, "aechecktable.bin"},
      {T::aeTabInconsistencias, 0, "aeTabInc.bin"},
      {T::aeNFE_SATSC, 0, "aeNFE_SATSC.bin"},
      {T::aeTabTemporaria, 0, "aeTabTemp.bin"},
      {T::aeGeraBkpMarfel, 0, "acessgbkpMarfel.bin"},
      {T::aeLibQuilda, 0, "aeLibQuilda.bin"},
      {T::aeOutros, -1, "acessout.bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(lockFileNameOf(c.kind, c.codEmp), c.file) << static_cast<int>(c.kind);
}

TEST(ExclusiveAccessNames, LockFolderIsTempAcessoWhenATempFolderExists) {
  ScratchFolder dir;
  // Without a temp subfolder the folder is used as it is.
  EXPECT_EQ(lockFolderOf(dir.path()), dir.path());

  std::filesystem::create_directory(dir / "temp");  // the service's own temp/ counts
  // With temp/ present, temp/Acesso/ is created and returned with a trailing slash.
  EXPECT_EQ(lockFolderOf(dir / ""), dir / "temp/Acesso/");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "temp/Acesso"));

  ScratchFolder other("-other");
  std::filesystem::create_directories(other / "Temp/acesso");
  // An existing Temp/acesso keeps its own letter case, and a path without a trailing slash is
  // accepted.
  EXPECT_EQ(lockFolderOf(support::withoutTrailingSlash(other.path())), other / "Temp/acesso/");
}

TEST_F(ExclusiveAccess, ManualLockNamesAndTheEmptyName) {
  TAcessoExclusivo lock(dir.path());
  EXPECT_EQ(lock.wDirSistema() + "/", dir.path());
  // A manual lock file is "ae" plus the lower-cased name plus ".bin", and an empty name uses
  // aeTabInc.bin.
  ASSERT_TRUE(lock.fTravaManual("X"));
  EXPECT_EQ(lock.fFileName(), dir / "aex.bin");
  EXPECT_TRUE(fileExists(dir / "aex.bin"));

  TAcessoExclusivo empty(dir.path());
  ASSERT_TRUE(empty.fTravaManual(""));
  EXPECT_EQ(empty.fFileName(), dir / "aeTabInc.bin");
  EXPECT_TRUE(fileExists(dir / "aeTabInc.bin"));

  TAcessoExclusivo second(dir.path());
  // "x" maps to the aex.bin that lock still holds, so this is refused.
  EXPECT_FALSE(second.fTravaManual("x"));
}

TEST(ExclusiveAccessSequence, TwoProcessesHoldOneAndTwoAndAThirdTakesTheFreedOne) {
  ScratchFolder dir;
  auto first = std::make_unique<ChildProcess>(std::vector<std::string>{"sequence", dir.path()});
  EXPECT_EQ(first->readLine(), dir / "ae1.bin");
  ChildProcess second({"sequence", dir.path()});
  EXPECT_EQ(second.readLine(), dir / "ae2.bin");

  // Closing stdin makes the child release and exit; its file goes, and the third child takes the
  // lowest free number, 1.
  first->closeStdin();
  EXPECT_EQ(first->wait(), 0);
  EXPECT_FALSE(fileExists(dir / "ae1.bin"));
  ChildProcess third({"sequence", dir.path()});
  EXPECT_EQ(third.readLine(), dir / "ae1.bin");
  second.closeStdin();
  third.closeStdin();
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(third.wait(), 0);
}

TEST(ExclusiveAccessSequence, ScanSeesOtherProcessesAndCleansACrashedOnesLeftover) {
  ScratchFolder dir;
  std::filesystem::create_directory(dir / "Temp");
  const std::string locks = dir / "Temp/Acesso/";
  auto first = std::make_unique<ChildProcess>(std::vector<std::string>{"sequence", dir.path()});
  ASSERT_EQ(first->readLine(), locks + "ae1.bin");
  auto second = std::make_unique<ChildProcess>(std::vector<std::string>{"sequence", dir.path()});
  ASSERT_EQ(second->readLine(), locks + "ae2.bin");
  ChildProcess crashed({"crash-sequence", dir.path()});
  ASSERT_EQ(crashed.readLine(), locks + "ae3.bin");
  // The crashed child never released, leaving ae3.bin held by no one.
  crashed.wait();
  ASSERT_TRUE(fileExists(locks + "ae3.bin"));
  writeFile(locks + "aeTabInc.bin", "");  // not a sequence number: never counts

  // With false as the third argument this process's own locks are left out; the two live children
  // make the answer true.
  EXPECT_TRUE(fExisteTravaEmUso(dir.path(), "", false));

  second->closeStdin();
  second->wait();
  EXPECT_TRUE(fExisteTravaEmUso(dir.path(), "", false));
  first->closeStdin();
  first->wait();

  // Only the leftover remains, so the scan deletes it and answers false; aeTabInc.bin is no
  // sequence name and stays.
  EXPECT_FALSE(fExisteTravaEmUso(dir.path(), "", false));
  EXPECT_FALSE(fileExists(locks + "ae3.bin"));
  EXPECT_TRUE(fileExists(locks + "aeTabInc.bin"));
}

TEST(ExclusiveAccessSequence, OwnSequenceLockCountsOnlyWhenAsked) {
  ScratchFolder dir;
  pIniciaAcessoExclusivo(dir.path());
  ASSERT_NE(AcessoExclusivoSistema(), nullptr);
  EXPECT_EQ(AcessoExclusivoSistema()->fFileName(), dir / "ae1.bin");
  EXPECT_EQ(AcessoExclusivoSistema()->wSequencial(), 1);
  EXPECT_TRUE(isOwnSequenceLock(dir / "ae1.bin"));
  EXPECT_FALSE(fExisteTravaEmUso(dir.path(), "", false));
  // Only with true as the third argument does this process's own lock count.
  EXPECT_TRUE(fExisteTravaEmUso(dir.path(), "", true));
  EXPECT_TRUE(fileExists(dir / "ae1.bin"));

  pFinalizaAcessoExclusivo();
  EXPECT_FALSE(fAcessoExclusivoIniciado());
  EXPECT_FALSE(fileExists(dir / "ae1.bin"));
  finalizeExclusiveAccess();
}

TEST(ExclusiveAccessSequence, PrefixedSequenceLocks) {
  ScratchFolder dir;
  TAcessoExclusivo a(dir.path());
  // A prefix gives "ae" plus the lower-cased prefix plus the lowest free number: aex1 for a, aex2
  // for b.
  a.pTravaSequencial("X");
  TAcessoExclusivo b(dir.path());
  b.pTravaSequencial("X");
  EXPECT_EQ(a.fFileName(), dir / "aex1.bin");
  EXPECT_EQ(b.fFileName(), dir / "aex2.bin");
  // Both belong to this process.
  EXPECT_FALSE(fExisteTravaEmUso(dir.path(), "X", false, dir.path()));
  EXPECT_TRUE(fExisteTravaEmUso(dir.path(), "X", true, dir.path()));
}

TEST(ExclusiveAccessSequence, AFolderThatTakesNoFileLeavesTheProcessWithoutASequenceLock) {
  ScratchFolder dir;
  ScopedLogCapture log;
  // A folder that does not exist takes no file, so nothing starts and one log line names the
  // folder.
  pIniciaAcessoExclusivo(dir / "nao-existe");
  EXPECT_FALSE(fAcessoExclusivoIniciado());
  ASSERT_EQ(log.entries().size(), 1u);
  EXPECT_NE(log.entries()[0].text.find("nao-existe"), std::string::npos) << log.entries()[0].text;
}

TEST_F(ExclusiveAccess, TypedLockBlocksOthersWithItsMessage) {
  TAcessoExclusivo backup(dir.path());
  ASSERT_TRUE(backup.fTravaSistema(TTipoAcessoExclusivo::aeGeraBkp));
  EXPECT_TRUE(fileExists(dir / "acessgbkp.bin"));

  ScopedLogCapture log;
  TAcessoExclusivo update(dir.path());
  // The update is refused while the backup lock is held elsewhere; no file is made and the backup
  // message is logged.
  EXPECT_FALSE(update.fTravaSistema(TTipoAcessoExclusivo::aeAtualiza));
  EXPECT_FALSE(fileExists(dir / "acessatu.bin"));
  EXPECT_EQ(loggedTexts(log), std::vector<std::string>{kBackupMessage});

  // A later blocking file with a message decides the message.
  LockFile indexes = LockFile::tryAcquire(dir / "acessind.bin");
  ASSERT_TRUE(indexes.held());
  TAcessoExclusivo another(dir.path());
  // With both backup and index files held the answer is true and the index message is logged.
  EXPECT_TRUE(another.fProcessoExclusivo());
  EXPECT_EQ(loggedTexts(log).back(), kIndexMessage);

  // Messages can be turned off; the answer stays.
  another.MostraMensagemProcessoExcl(false);
  const auto before = log.entries().size();
  EXPECT_TRUE(another.fProcessoExclusivo());
  EXPECT_EQ(log.entries().size(), before);
}

TEST_F(ExclusiveAccess, PlanosBlocksWithoutAMessage) {
  // aePlanos.bin blocks but has no message, so nothing is logged.
  LockFile planos = LockFile::tryAcquire(dir / "aePlanos.bin");
  ASSERT_TRUE(planos.held());
  ScopedLogCapture log;
  TAcessoExclusivo check(dir.path());
  EXPECT_TRUE(check.fProcessoExclusivo());
  EXPECT_TRUE(log.entries().empty());
}

TEST_F(ExclusiveAccess, ALeftoverTypedFileIsDeletedAndDoesNotBlock) {
  // Neither file is held, so both are leftovers: the backup file is deleted and the update lock
  // takes its own name.
  writeFile(dir / "acessgbkp.bin", "");
  writeFile(dir / "acessatu.bin", "");
  {
    TAcessoExclusivo update(dir.path());
    EXPECT_TRUE(update.fTravaSistema(TTipoAcessoExclusivo::aeAtualiza));
    EXPECT_FALSE(fileExists(dir / "acessgbkp.bin"));
    EXPECT_TRUE(update.held());
    EXPECT_EQ(update.fFileName(), dir / "acessatu.bin");
  }
  // Destroying the lock deletes its file.
  EXPECT_FALSE(fileExists(dir / "acessatu.bin"));
}

TEST_F(ExclusiveAccess, TheSameKindHeldElsewhereIsRefused) {
  TAcessoExclusivo first(dir.path());
  ASSERT_TRUE(first.fTravaSistema(TTipoAcessoExclusivo::aeCrip));
  TAcessoExclusivo second(dir.path());
  ScopedLogCapture log;
  // Another object of this same process holding the kind refuses it like any other holder.
  EXPECT_FALSE(second.fTravaSistema(TTipoAcessoExclusivo::aeCrip));
  // aecri.bin is also one of the exclusive-operation files.
  EXPECT_EQ(loggedTexts(log),
            std::vector<std::string>{"ATENÇÃO\r\rAguarde! Outro terminal está realizando um processo exclusivo"});
  EXPECT_TRUE(second.fProcessoCrip());
  EXPECT_TRUE(fileExists(dir / "aecri.bin"));
}

TEST_F(ExclusiveAccess, LibraryFileBlocksOnlyBackupKindsAndItsOwnKindRaises) {
  LockFile lib = LockFile::tryAcquire(dir / "aeLibQuilda.bin");
  ASSERT_TRUE(lib.held());
  {
    ScopedLogCapture log;
    TAcessoExclusivo restore(dir.path());
    // A held aeLibQuilda.bin blocks restoring a backup, with a message, but not aeDiversos.
    EXPECT_FALSE(restore.fTravaSistema(TTipoAcessoExclusivo::aeRestauraBkp));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].text.rfind("ATENÇÃO\r\r", 0), 0u);
    TAcessoExclusivo diverse(dir.path());
    EXPECT_TRUE(diverse.fTravaSistema(TTipoAcessoExclusivo::aeDiversos));
  }
  lib.release();

  LockFile update = LockFile::tryAcquire(dir / "acessatu.bin");
  ASSERT_TRUE(update.held());
  TAcessoExclusivo library(dir.path());
  try {
    // Asking for aeLibQuilda while the update lock is held throws GeneralError instead of
    // returning false, and leaves nothing held.
    library.fTravaSistema(TTipoAcessoExclusivo::aeLibQuilda);
    FAIL() << "no error";
  } catch (const support::GeneralError& e) {
    EXPECT_NE(std::string(e.what()).find("atualizando o sistema"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(library.held());
}

TEST_F(ExclusiveAccess, OthersKindCreatesNoFile) {
  TAcessoExclusivo check(dir.path());
  // aeOutros only checks, taking no file, and fails once someone holds acessout.bin.
  EXPECT_TRUE(check.fTravaSistema(TTipoAcessoExclusivo::aeOutros));
  EXPECT_FALSE(check.held());
  EXPECT_FALSE(fileExists(dir / "acessout.bin"));

  LockFile other = LockFile::tryAcquire(dir / "acessout.bin");
  ASSERT_TRUE(other.held());
  EXPECT_FALSE(check.fTravaSistema(TTipoAcessoExclusivo::aeOutros));
}

TEST_F(ExclusiveAccess, CripAndCheckTableChecks) {
  TAcessoExclusivo check(dir.path());
  EXPECT_FALSE(check.fProcessoCrip());
  writeFile(dir / "aecri.bin", "");
  // An unheld aecri.bin is a leftover: the answer is false and the file is deleted.
  EXPECT_FALSE(check.fProcessoCrip());
  EXPECT_FALSE(fileExists(dir / "aecri.bin"));
  LockFile held = LockFile::tryAcquire(dir / "aechecktable.bin");
  EXPECT_TRUE(check.fProcessoCheckTable());
  held.release();
  EXPECT_FALSE(check.fProcessoCheckTable());
}

TEST(ExclusiveAccessWithoutSequenceLock, EveryCheckReportsTheSystemFolder) {
  ScratchFolder dir;
  // With no sequence lock, typed locks are refused and the message names the modules folder or
  // executable, with \r\n separators.
  finalizeExclusiveAccess();
  ScopedLogCapture log;
  TAcessoExclusivo lock(dir.path());
  EXPECT_FALSE(lock.fTravaSistema(TTipoAcessoExclusivo::aeGeraBkp));
  EXPECT_FALSE(fileExists(dir / "acessgbkp.bin"));
  EXPECT_EQ(loggedTexts(log),
            std::vector<std::string>{"ATENÇÃO\r\n\r\nNão foi possível manipular o diretório do sistema!\r\n"
                                     "Verifique as permissões para alteração da pasta \"" +
                                     support::modulesFolderOrExecutable() + "\"."});
  // Manual locks do not depend on it.
  EXPECT_TRUE(lock.fTravaManual("arqtemp"));
}

// A desktop program's table in <dir>/dados/emp/: other processes of that system hold sequence
// locks in <dir>/dados/.
TEST_F(ExclusiveAccess, OtherTerminalsOfTheTablesSystemBlockAndTheTableIsRestored) {
  std::filesystem::create_directories(dir / "dados/emp");
  writeFile(dir / "dados/emp/clientes.db", "");
  // The other terminal holds its sequence lock in dados/, the parent of the table's folder.
  auto otherTerminal = std::make_unique<ChildProcess>(std::vector<std::string>{"sequence", dir / "dados/"});
  ASSERT_EQ(otherTerminal->readLine(), dir / "dados/ae1.bin");

  FakeTable table;
  table.folder = dir / "dados/emp";
  table.name = "clientes.db";
  table.active = true;
  table.exclusive = true;

  ScopedLogCapture log;
  TAcessoExclusivo lock(dir.path(), dir / "dados/emp/clientes.db", &table);
  // The refusal leaves the table open but no longer exclusive.
  EXPECT_FALSE(lock.fTravaSistema(TTipoAcessoExclusivo::aeGeraBkp));
  EXPECT_TRUE(table.active);
  EXPECT_FALSE(table.exclusive);
  // This process took its own sequence lock beside the other terminal's.
  ASSERT_NE(AcessoExclusivoSistema(), nullptr);
  // This process's own sequence lock is taken in the dados/ folder and numbered 2.
  EXPECT_EQ(AcessoExclusivoSistema()->fFileName(), dir / "dados/ae2.bin");
  EXPECT_TRUE(fileExists(dir / "ae1.bin"));  // the earlier one is still held
  // The message names the running executable's file name twice.
  const std::string title = support::fileNameOf(support::executablePath());
  EXPECT_EQ(
      loggedTexts(log),
      std::vector<std::string>{
          "Não é possível continuar pois existem outros terminais com o sistema aberto!\r\n\r\n"
          "Para continuar é necessário que todos os usuários que estão utilizando o " +
          title + " saiam de seus terminais assim como qualquer sistema que utilize integração online com o " + title});

  otherTerminal->closeStdin();
  otherTerminal->wait();
  EXPECT_FALSE(lock.fAbertoEmOutroTerminal());
  // Once the other terminal has gone, nothing blocks and the backup lock is granted.
  EXPECT_TRUE(lock.fTravaSistema(TTipoAcessoExclusivo::aeGeraBkp));
}

TEST_F(ExclusiveAccess, WithoutTheTableFileNoOtherTerminalCheckIsMade) {
  ChildProcess other({"sequence", dir.path()});
  // The fixture already holds ae1.bin, so the child gets ae2.bin.
  ASSERT_EQ(other.readLine(), dir / "ae2.bin");
  TAcessoExclusivo lock(dir.path(), dir / "nao-existe.db");
  // The table file does not exist, so no other terminal is looked for, even after
  // VerificaOutroSistema(true).
  EXPECT_FALSE(lock.fAbertoEmOutroTerminal());
  lock.VerificaOutroSistema(true);
  EXPECT_FALSE(lock.fAbertoEmOutroTerminal());
  writeFile(dir / "nao-existe.db", "");
  EXPECT_TRUE(lock.fAbertoEmOutroTerminal());  // own folder's locks: the other process's ae2
  other.closeStdin();
  other.wait();
}

}  // namespace
}  // namespace zuzudid
