/*
 * Checks the modules-folder helpers. ModulesFolder::Init sets the folder that vPastaModulos
 * reports, either from the running executable or from a given executable path, and Finalize clears
 * it. fCaminhoArquivoConfiguracao maps a folder to a configuration file path. support::fileExists
 * decides which kinds of path count as existing.
 */
#include "support/modules_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/test_common.h"

namespace zuzudid {
namespace {

TEST(ModulesFolder, InitTakesTheExecutablesFolderWithOneTrailingSlash) {
  ModulesFolder::Init();
  // With no argument, the folder is the test executable's own, ZUZUDID_BIN_DIR, plus exactly one
  // slash.
  EXPECT_EQ(vPastaModulos(), std::string(ZUZUDID_BIN_DIR) + "/");
  ModulesFolder::Init("/opt/zeq/servidor/zuzudid");
  // The executable's name is dropped and its folder kept, with one trailing slash.
  EXPECT_EQ(vPastaModulos(), "/opt/zeq/servidor/");
  ModulesFolder::Finalize();
  EXPECT_EQ(vPastaModulos(), "");
}

TEST(ModulesFolder, ConfigurationPathReplacesTheServerSegment) {
  struct Case {
    const char* folder;
    const char* expected;
  };
  // A "servidor" segment in any letter case becomes MODULOS. Of two adjacent ones only the first
  // changes, while two apart both do. "meuservidor" stays, and a missing trailing slash is added.
  const Case cases[] = {
      {"/opt/ZEQ/Servidor/", "/opt/ZEQ/MODULOS/ServerConfiguration.con"},
      {"/d/Sistemas/ZEQ/SERVIDOR", "/d/Sistemas/ZEQ/MODULOS/ServerConfiguration.con"},
      {"/opt/zeq/servidor/servidor/", "/opt/zeq/MODULOS/servidor/ServerConfiguration.con"},
      {"/opt/zeq/Modulos/", "/opt/zeq/Modulos/ServerConfiguration.con"},
      {"/opt/meuservidor/", "/opt/meuservidor/ServerConfiguration.con"},
      {"/SERVIDOR/a/SERVIDOR/", "/MODULOS/a/MODULOS/ServerConfiguration.con"},
  };
  for (const auto& c : cases) EXPECT_EQ(fCaminhoArquivoConfiguracao(c.folder), c.expected) << c.folder;
}

TEST(ModulesFolder, FileExistsForAnythingButAFolder) {
  testcommon::ScratchFolder dir;
  testcommon::writeFile(dir / "file", "x");
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(support::fileExists(dir / "file"));
  EXPECT_TRUE(support::fileExists(dir / "link"));
  EXPECT_TRUE(support::fileExists(dir / "fifo"));
  // A dangling link counts as absent, so links are followed. A FIFO counts as existing; a folder
  // and an empty path do not.
  EXPECT_FALSE(support::fileExists(dir / "dangling"));
  EXPECT_FALSE(support::fileExists(dir / "gone"));
  EXPECT_FALSE(support::fileExists(dir.path()));
  EXPECT_FALSE(support::fileExists(""));
}

}  // namespace
}  // namespace zuzudid
