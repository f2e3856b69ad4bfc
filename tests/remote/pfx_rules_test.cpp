// Where PFX files may come from, and how many wrong passwords and PINs one address may send.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/test_common.h"
#include "remote/certificate_line.h"
#include "remote/client_paths.h"
#include "remote/errors.h"
#include "remote/password_attempts.h"

namespace fs = std::filesystem;
using namespace zuzudid::remote;

namespace {

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class PfxFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = zuzudid::testcommon::scratchFolder();
    for (const char* sub : {"pfx/sub", "mapped", "outside"}) fs::create_directories(dir_ / sub);
    std::ofstream(dir_ / "pfx" / "empresa.pfx") << "PFX-DA-EMPRESA";
    std::ofstream(dir_ / "pfx" / "grande.pfx") << std::string(kMax + 1, 'x');
    std::ofstream(dir_ / "mapped" / "filial.pfx") << "PFX-DA-FILIAL";
    std::ofstream(dir_ / "outside" / "segredo.pfx") << "FORA";
    fs::create_symlink("../outside/segredo.pfx", dir_ / "pfx" / "link-para-fora.pfx");
    fs::create_symlink("empresa.pfx", dir_ / "pfx" / "link-dentro.pfx");
    fs::create_symlink("/dev/zero", dir_ / "pfx" / "dispositivo.pfx");
    ASSERT_EQ(::mkfifo((dir_ / "pfx" / "fila.pfx").c_str(), 0600), 0);
    rules_.folders = {(dir_ / "pfx").string() + "/"};
    rules_.pathMap = {{"C:\\Certificados\\", (dir_ / "mapped").string()}};
    rules_.maxBytes = kMax;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string in(const std::string& relative) const { return (dir_ / relative).string(); }

  static constexpr std::uint64_t kMax = 1000;
  fs::path dir_;
  PfxRules rules_;
};

TEST_F(PfxFolders, EverythingOutsideOrUnusableGetsTheSameMessage) {
  const std::string cases[] = {
      "C:\\Certificados\\..\\outside\\segredo.pfx",               // ".." in Windows form
      "C:\\Certificados\\..\\..\\..\\..\\..\\..\\etc\\hostname",  // ... up to the root
      in("pfx/../outside/segredo.pfx"),                           // ".." in Linux form
      in("pfx/link-para-fora.pfx"),                               // a link out of the folder
      "/etc/shadow",                                              // exists, unreadable, outside
      "/etc/hostname",                                            // exists, readable, outside
      in("pfx/sub"),                                              // a folder
      in("pfx/fila.pfx"),                                         // a FIFO (must not block)
      in("pfx/dispositivo.pfx"),                                  // a link to a device
      in("pfx/nao-existe.pfx"),                                   // missing
      in("pfx/grande.pfx"),                                       // larger than MAX_PFX_BYTES
      "relativo.pfx",                                             // relative to nothing allowed
  };
  for (const std::string& path : cases) {
    SCOPED_TRACE(path);
    try {
      openPfxFile(path, rules_);
      ADD_FAILURE() << "opened";
    } catch (const ELinhaCertificado& e) {
      EXPECT_EQ(std::string(e.what()), pfxRefusal(path, kMax));
    }
  }
  // The one message says what is allowed, nothing about the file.
  EXPECT_EQ(pfxRefusal("/etc/shadow", kMax),
            "O arquivo PFX \"/etc/shadow\" não pode ser usado: o servidor só lê arquivos PFX comuns, de até 1000 "
            "bytes, das pastas das configurações PFX_FOLDERS e PATH_MAP.");
}

TEST_F(PfxFolders, FilesInsideTheFoldersOpen) {
  const std::pair<std::string, std::string> good[] = {
      {in("pfx/empresa.pfx"), "PFX-DA-EMPRESA"},         {in("pfx/sub/../empresa.pfx"), "PFX-DA-EMPRESA"},
      {in("pfx/link-dentro.pfx"), "PFX-DA-EMPRESA"},  // a link that stays inside
      {"C:\\Certificados\\filial.pfx", "PFX-DA-FILIAL"}, {"c:/certificados/filial.pfx", "PFX-DA-FILIAL"},
      {in("mapped/filial.pfx"), "PFX-DA-FILIAL"},  // a PATH_MAP folder by its Linux path
  };
  for (const auto& [path, content] : good) {
    SCOPED_TRACE(path);
    PfxFile file = openPfxFile(path, rules_);
    EXPECT_EQ(file.path().rfind("/proc/self/fd/", 0), 0u);
    EXPECT_EQ(contentOf(file.path()), content);
  }
  // A Windows path that no prefix covers keeps its own message.
  EXPECT_THROW(
      try { openPfxFile("D:\\a.pfx", rules_); } catch (const ELinhaCertificado& e) {
        EXPECT_NE(std::string(e.what()).find("configuração PATH_MAP"), std::string::npos);
        throw;
      },
      ELinhaCertificado);
}

TEST_F(PfxFolders, TheCheckedFileIsTheOneRead) {
  PfxFile file = openPfxFile(in("pfx/empresa.pfx"), rules_);
  // Swapped after the check: the name now leads out of the folder.
  fs::rename(dir_ / "pfx" / "empresa.pfx", dir_ / "pfx" / "antigo.pfx");
  fs::create_symlink("../outside/segredo.pfx", dir_ / "pfx" / "empresa.pfx");
  EXPECT_EQ(contentOf(file.path()), "PFX-DA-EMPRESA");
  // And opened now, the planted link is refused.
  EXPECT_THROW(openPfxFile(in("pfx/empresa.pfx"), rules_), ELinhaCertificado);
}

TEST_F(PfxFolders, AFolderThatDoesNotExistAllowsNothing) {
  rules_.folders = {in("nao-existe/")};
  rules_.pathMap.clear();
  EXPECT_THROW(openPfxFile(in("pfx/empresa.pfx"), rules_), ELinhaCertificado);
}

TEST(CertificateLines, PfxLinesAreToldWithoutCopyingThem) {
  EXPECT_TRUE(isPfxLine("0;1;2;3;4;;PFX;/a.pfx;c2VuaGE="));
  EXPECT_TRUE(isPfxLine("0;1;2;3;4;;a1;/a.pfx;c2VuaGE="));  // "a1" is no store kind
  EXPECT_TRUE(isPfxLine("0;1;2;3;4;;;"));
  EXPECT_FALSE(isPfxLine("0;1;2;3;4;user;A3;EMPRESA"));
  EXPECT_FALSE(isPfxLine("0;1;2;3;4;;A1"));
  EXPECT_FALSE(isPfxLine("0;1;2;3;4;"));  // no kind field: the job refuses the line
  EXPECT_TRUE(anyPfxLine("0;1;2;3;4;;A1;X\r\n0;1;2;3;4;;PFX;/a.pfx;x"));
  EXPECT_FALSE(anyPfxLine("0;1;2;3;4;;A1;X\n0;1;2;3;4;user;A3;Y\n"));
  EXPECT_FALSE(anyPfxLine(""));
}

// ---------------------------------------------------------------- wrong passwords and PINs

class Attempts : public ::testing::Test {
 protected:
  Attempts()
      : attempts_(
            {}, [this] { return now_; }, [this](const std::string& line) { log_.push_back(line); }) {}
  void advance(std::chrono::seconds d) { now_ += d; }
  void fail(const std::string& address, int times) {
    for (int i = 0; i < times; ++i) {
      attempts_.failed(address);
      advance(std::chrono::seconds(1));
    }
  }

  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
  std::vector<std::string> log_;
  PasswordAttempts attempts_;
};

TEST_F(Attempts, FiveWrongOnesLockTheAddressForAMinuteWithOneLogLine) {
  fail("10.0.0.5", 4);
  EXPECT_EQ(attempts_.refusal("10.0.0.5"), std::nullopt);
  fail("10.0.0.5", 1);
  auto refusal = attempts_.refusal("10.0.0.5");
  ASSERT_TRUE(refusal);
  EXPECT_EQ(*refusal,
            "Muitas senhas erradas de PFX ou PIN foram enviadas deste computador. Novas tentativas serão aceitas em "
            "1 minuto.");
  EXPECT_EQ(attempts_.refusal("10.0.0.6"), std::nullopt);  // another machine is not touched
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0],
            "10.0.0.5: 5 wrong PFX passwords or PINs within 10 min; passwords and PINs from this address refused "
            "for 60 s");
  advance(std::chrono::seconds(58));
  EXPECT_TRUE(attempts_.refusal("10.0.0.5"));
  advance(std::chrono::seconds(1));
  EXPECT_EQ(attempts_.refusal("10.0.0.5"), std::nullopt);
}

TEST_F(Attempts, EveryLockoutInARowDoublesUpToAnHour) {
  fail("10.0.0.5", 5);
  const long expected[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(log_.size(), i + 1);
    EXPECT_NE(log_[i].find("refused for " + std::to_string(expected[i]) + " s"), std::string::npos) << log_[i];
    advance(std::chrono::seconds(expected[i]));
    EXPECT_EQ(attempts_.refusal("10.0.0.5"), std::nullopt);
    // Wrong ones until the next lockout: never more than five, and right after a short lockout
    // (its failures still in the window) the first one locks again.
    int needed = 0;
    while (!attempts_.refusal("10.0.0.5") && needed < 5) {
      fail("10.0.0.5", 1);
      ++needed;
    }
    EXPECT_TRUE(attempts_.refusal("10.0.0.5"));
    if (expected[i] <= 120) {
      EXPECT_EQ(needed, 1);
    }
  }
  EXPECT_EQ(*attempts_.refusal("10.0.0.5"),
            "Muitas senhas erradas de PFX ou PIN foram enviadas deste computador. Novas tentativas serão aceitas em "
            "60 minutos.");
}

TEST_F(Attempts, SpreadOutFailuresAndAQuietWindowStartOver) {
  fail("10.0.0.5", 4);
  advance(std::chrono::minutes(10));
  fail("10.0.0.5", 4);  // the first four have left the window
  EXPECT_EQ(attempts_.refusal("10.0.0.5"), std::nullopt);
  fail("10.0.0.5", 1);
  fail("10.0.0.5", 0);
  ASSERT_TRUE(attempts_.refusal("10.0.0.5"));  // five within ten minutes
  advance(std::chrono::seconds(60));
  fail("10.0.0.5", 1);
  EXPECT_NE(log_.back().find("refused for 120 s"), std::string::npos);
  // Quiet for a window after the lockout: the next lockout is a first one again.
  advance(std::chrono::seconds(120) + std::chrono::minutes(10));
  fail("10.0.0.5", 5);
  EXPECT_NE(log_.back().find("refused for 60 s"), std::string::npos);
  EXPECT_EQ(log_.size(), 3u);
}

}  // namespace
