/*
 * Tests StartupSequence and the support module's start-up steps. Steps run in stage order, with
 * steps of the same stage kept in the order they were added, and they are undone in reverse when
 * the sequence is destroyed. A failing step undoes what already ran, and the sequence refuses to
 * run twice or to take steps after running. The fixture builds a DW/ZEQ tree so the support steps
 * can set the modules folder, take the sequence lock and copy the initial configuration file.
 */
#include "support/startup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "common/child_process.h"
#include "common/test_common.h"
#include "support/acesso_exclusivo.h"
#include "support/modules_folder.h"
#include "support/temp_names.h"

namespace zuzudid::support {
namespace {

using testcommon::ChildProcess;
using testcommon::fileExists;
using testcommon::readFile;
using testcommon::ScratchFolder;
using testcommon::writeFile;

// Steps are added out of stage order. order() sorts them by stage, and the two uUtilGlobal steps
// keep the order they were added in.
TEST(StartupSequence, StepsRunInStageOrderAndUndoInReverse) {
  std::vector<std::string> trail;
  // The lambdas copy name, because the string passed to step is a temporary.
  auto step = [&](StartupSequence& s, StartupStage stage, const std::string& name) {
    s.add(
        stage, name, [&trail, name] { trail.push_back("run " + name); },
        [&trail, name] { trail.push_back("undo " + name); });
  };
  {
    StartupSequence s;
    step(s, StartupStage::GestaoCertificados, "uGestaoCertificados");
    step(s, StartupStage::ApplicationUtil, "uApplicationUtil_ZEQ");
    step(s, StartupStage::LitePDF, "litePDF");
    step(s, StartupStage::UtilGlobal, "uUtilGlobal");
    step(s, StartupStage::AcessoExclusivo, "uAcessoExclusivo");
    step(s, StartupStage::UtilGlobal, "uUtilGlobal (second)");
    EXPECT_EQ(s.order(), (std::vector<std::string>{"uApplicationUtil_ZEQ", "uAcessoExclusivo", "uUtilGlobal",
                                                   "uUtilGlobal (second)", "litePDF", "uGestaoCertificados"}));
    s.run();
    // A sequence runs once. Running again, or adding after running, throws logic_error.
    EXPECT_THROW(s.run(), std::logic_error);
    EXPECT_THROW(s.add(StartupStage::ServiceModule, "late", {}, {}), std::logic_error);
  }
  // Leaving the scope destroyed s, which undid every step in exact reverse.
  EXPECT_EQ(trail,
            (std::vector<std::string>{"run uApplicationUtil_ZEQ", "run uAcessoExclusivo", "run uUtilGlobal",
                                      "run uUtilGlobal (second)", "run litePDF", "run uGestaoCertificados",
                                      "undo uGestaoCertificados", "undo litePDF", "undo uUtilGlobal (second)",
                                      "undo uUtilGlobal", "undo uAcessoExclusivo", "undo uApplicationUtil_ZEQ"}));
}

// Step b throws. Only a, which ran, is undone. b's own undo is not called, c never runs, the error
// reaches the caller, and ranSteps is empty afterwards.
TEST(StartupSequence, AFailingStepUndoesWhatRanAndStopsStartUp) {
  std::vector<std::string> trail;
  StartupSequence s;
  s.add(
      StartupStage::ApplicationUtil, "a", [&] { trail.push_back("run a"); }, [&] { trail.push_back("undo a"); });
  s.add(
      StartupStage::LitePDF, "b", [] { throw std::runtime_error("b failed"); }, [&] { trail.push_back("undo b"); });
  s.add(
      StartupStage::ServiceModule, "c", [&] { trail.push_back("run c"); }, [&] { trail.push_back("undo c"); });
  EXPECT_THROW(s.run(), std::runtime_error);
  EXPECT_EQ(trail, (std::vector<std::string>{"run a", "undo a"}));
  EXPECT_TRUE(s.ranSteps().empty());
}

// An executable in <scratch>/DW/ZEQ/SERVIDOR/ with the fixed source standing in a scratch file.
class SupportStartup : public ::testing::Test {
 protected:
  // SERVIDOR is the executable's folder with its temp/. MODULOS is its sibling and the copy
  // target.
  void SetUp() override {
    std::filesystem::create_directories(dir / "DW/ZEQ/SERVIDOR/temp");
    std::filesystem::create_directories(dir / "DW/ZEQ/MODULOS");
    std::filesystem::create_directories(dir / "fonte");
  }
  ScratchFolder dir;
  // Members are set up in declaration order, so dir exists before source and target are built from
  // it.
  std::string source = dir / "fonte/ServerConfiguration.con";
  std::string target = dir / "DW/ZEQ/MODULOS/ServerConfiguration.con";
};

TEST_F(SupportStartup, RunsItsThreeStepsAndUndoesThemAtExit) {
  writeFile(source, "[Servidor]\nPorta=19541\n");
  const std::string exe = dir / "DW/ZEQ/SERVIDOR/zuzudid";
  // Preset to 17 to show that start-up resets the counter to 0.
  vSequenciaTemp.store(17);
  {
    StartupSequence startup;
    addSupportStartupSteps(startup, {exe, source});
    EXPECT_EQ(startup.order(), (std::vector<std::string>{"uApplicationUtil_ZEQ", "uAcessoExclusivo", "uUtilGlobal"}));
    startup.run();

    // The modules folder is the executable's own folder, with a trailing "/".
    EXPECT_EQ(vPastaModulos(), dir / "DW/ZEQ/SERVIDOR/");
    EXPECT_EQ(vSequenciaTemp.load(), 0);
    ASSERT_TRUE(fAcessoExclusivoIniciado());
    const std::string ownLock = dir / "DW/ZEQ/SERVIDOR/temp/Acesso/ae1.bin";
    EXPECT_EQ(AcessoExclusivoSistema()->fFileName(), ownLock);
    EXPECT_TRUE(fileExists(ownLock));
    // The configuration was missing in MODULOS, so it was copied from source.
    EXPECT_EQ(readFile(target), "[Servidor]\nPorta=19541\n");

    // A second copy started meanwhile takes the next number.
    ChildProcess second({"sequence", dir / "DW/ZEQ/SERVIDOR/"});
    EXPECT_EQ(second.readLine(), dir / "DW/ZEQ/SERVIDOR/temp/Acesso/ae2.bin");
    // Closing its stdin lets the helper release its lock and exit.
    second.closeStdin();
    second.wait();
  }
  // Destroying startup undid the steps: the folder is cleared, the lock released and its file
  // deleted.
  EXPECT_EQ(vPastaModulos(), "");
  EXPECT_FALSE(fAcessoExclusivoIniciado());
  EXPECT_FALSE(fileExists(dir / "DW/ZEQ/SERVIDOR/temp/Acesso/ae1.bin"));
}

TEST_F(SupportStartup, ConfigurationCopyRule) {
  writeFile(source, "novo");
  const std::string upper = dir / "DW/ZEQ/SERVIDOR/";
  // True when a copy was made.
  EXPECT_TRUE(pCopiaConfiguracaoInicial(upper, source));
  EXPECT_EQ(readFile(target), "novo");

  // An existing file is left untouched.
  writeFile(source, "outro");
  // An existing target is never overwritten, and false says nothing was copied.
  EXPECT_FALSE(pCopiaConfiguracaoInicial(upper, source));
  EXPECT_EQ(readFile(target), "novo");

  // Lower-case "dw": no copy.
  std::filesystem::create_directories(dir / "dw/ZEQ/SERVIDOR");
  std::filesystem::create_directories(dir / "dw/ZEQ/MODULOS");
  // The rule matches "DW" in upper case only.
  EXPECT_FALSE(pCopiaConfiguracaoInicial(dir / "dw/ZEQ/SERVIDOR/", source));
  EXPECT_FALSE(fileExists(dir / "dw/ZEQ/MODULOS/ServerConfiguration.con"));

  // No source, or no folder to copy into: nothing, and no error.
  std::filesystem::create_directories(dir / "DW2/SERVIDOR");
  // DW2 has no ZEQ/MODULOS to copy into.
  EXPECT_FALSE(pCopiaConfiguracaoInicial(dir / "DW2/SERVIDOR/", source));
  EXPECT_FALSE(pCopiaConfiguracaoInicial(upper, dir / "fonte/nao-existe.con"));
  // Nothing half-made left beside the target.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir / "DW/ZEQ/MODULOS")) ++entries;
  // Only the copied file is in MODULOS, with no leftover partial copy.
  EXPECT_EQ(entries, 1);
}

// The lock step fails quietly: all three steps count as run, no lock is held, and the modules
// folder is still set from the executable's path.
TEST_F(SupportStartup, ASequenceLockThatCannotBeTakenDoesNotStopStartUp) {
  // The executable's folder does not exist: no lock file can be made there.
  const std::string exe = dir / "nao-existe/zuzudid";
  StartupSequence startup;
  addSupportStartupSteps(startup, {exe, source});
  startup.run();
  EXPECT_EQ(startup.ranSteps().size(), 3u);
  EXPECT_FALSE(fAcessoExclusivoIniciado());
  EXPECT_EQ(vPastaModulos(), dir / "nao-existe/");
}

}  // namespace
}  // namespace zuzudid::support
