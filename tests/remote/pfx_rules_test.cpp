// Where PFX files may come from, and how many wrong passwords and PINs one address may send.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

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

constexpr const char* kFile = "PFX file /srv/pfx/empresa.pfx";
constexpr const char* kOtherFile = "PFX file /srv/pfx/filial.pfx";
constexpr const char* kToken = "certificate 41C2A0B1D3E4F509";

class Attempts : public ::testing::Test {
 protected:
  explicit Attempts(PasswordAttemptLimits limits = {})
      : attempts_(
            limits, [this] { return now_.load(); },
            [this](zuzudid::support::LogPriority priority, const std::string& line) {
              const std::lock_guard lock(logMutex_);
              log_.push_back({priority, line});
            }) {}
  void advance(std::chrono::seconds d) { now_ = now_.load() + d; }
  void fail(const std::string& address, int times, const std::string& target = kFile) {
    for (int i = 0; i < times; ++i) {
      auto attempt = attempts_.reserve(address, target);
      ASSERT_FALSE(attempt.refusal()) << *attempt.refusal();
      attempt.wrong();
      advance(std::chrono::seconds(1));
    }
  }
  std::optional<std::string> refusal(const std::string& address, const std::string& target = kFile) {
    return attempts_.reserve(address, target).refusal();  // released at once: counts nothing
  }

  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} +
                                                          std::chrono::hours(100)};
  std::mutex logMutex_;
  std::vector<std::pair<zuzudid::support::LogPriority, std::string>> log_;
  PasswordAttempts attempts_;
};

TEST_F(Attempts, FiveWrongOnesLockThatAddressOutOfThatTargetForAMinute) {
  fail("10.0.0.5", 4);
  EXPECT_EQ(refusal("10.0.0.5"), std::nullopt);
  fail("10.0.0.5", 1);
  auto refused = refusal("10.0.0.5");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused,
            "Muitas senhas erradas de PFX ou PIN foram enviadas deste computador. Novas tentativas serão aceitas em "
            "1 minuto.");
  // A colleague behind the same address with another file or token, and another machine with
  // the same file, are not touched.
  EXPECT_EQ(refusal("10.0.0.5", kOtherFile), std::nullopt);
  EXPECT_EQ(refusal("10.0.0.5", kToken), std::nullopt);
  EXPECT_EQ(refusal("10.0.0.6"), std::nullopt);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].first, zuzudid::support::LogPriority::Warning);
  EXPECT_EQ(log_[0].second,
            "10.0.0.5: 5 wrong passwords or PINs for PFX file /srv/pfx/empresa.pfx within 10 min; passwords and "
            "PINs for it from this address refused for 60 s");
  advance(std::chrono::seconds(58));
  EXPECT_TRUE(refusal("10.0.0.5"));
  advance(std::chrono::seconds(1));
  EXPECT_EQ(refusal("10.0.0.5"), std::nullopt);
}

TEST_F(Attempts, EveryLockoutInARowDoublesUpToAnHour) {
  fail("10.0.0.5", 5);
  const long expected[] = {60, 120, 240, 480, 960, 1920, 3600, 3600};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(log_.size(), i + 1);
    EXPECT_NE(log_[i].second.find("refused for " + std::to_string(expected[i]) + " s"), std::string::npos)
        << log_[i].second;
    advance(std::chrono::seconds(expected[i]));
    EXPECT_EQ(refusal("10.0.0.5"), std::nullopt);
    // Wrong ones until the next lockout: never more than five, and right after a short lockout
    // (its failures still in the window) the first one locks again.
    int needed = 0;
    while (!refusal("10.0.0.5") && needed < 5) {
      fail("10.0.0.5", 1);
      ++needed;
    }
    EXPECT_TRUE(refusal("10.0.0.5"));
    if (expected[i] <= 120) {
      EXPECT_EQ(needed, 1);
    }
  }
  EXPECT_EQ(*refusal("10.0.0.5"),
            "Muitas senhas erradas de PFX ou PIN foram enviadas deste computador. Novas tentativas serão aceitas em "
            "60 minutos.");
}

TEST_F(Attempts, SpreadOutFailuresAndAQuietWindowStartOver) {
  fail("10.0.0.5", 4);
  advance(std::chrono::minutes(10));
  fail("10.0.0.5", 4);  // the first four have left the window
  EXPECT_EQ(refusal("10.0.0.5"), std::nullopt);
  fail("10.0.0.5", 1);
  ASSERT_TRUE(refusal("10.0.0.5"));  // five within ten minutes
  advance(std::chrono::seconds(60));
  fail("10.0.0.5", 1);
  EXPECT_NE(log_.back().second.find("refused for 120 s"), std::string::npos);
  // Quiet for a window after the lockout: the next lockout is a first one again.
  advance(std::chrono::seconds(120) + std::chrono::minutes(10));
  fail("10.0.0.5", 5);
  EXPECT_NE(log_.back().second.find("refused for 60 s"), std::string::npos);
  EXPECT_EQ(log_.size(), 3u);
}

// How a try ends: right clears the address's count for the target, released counts nothing.
TEST_F(Attempts, ARightPasswordClearsAndAFailureOfAnotherKindCountsNothing) {
  fail("10.0.0.5", 4);
  attempts_.reserve("10.0.0.5", kFile).right();
  fail("10.0.0.5", 4);
  EXPECT_EQ(refusal("10.0.0.5"), std::nullopt);
  for (int i = 0; i < 10; ++i) {
    auto attempt = attempts_.reserve("10.0.0.5", kFile);
    ASSERT_FALSE(attempt.refusal());
  }  // each one released: the file was missing, the line was bad...
  EXPECT_EQ(refusal("10.0.0.5"), std::nullopt);
  fail("10.0.0.5", 1);
  EXPECT_TRUE(refusal("10.0.0.5"));
}

class AttemptsAtOnce : public Attempts {
 protected:
  AttemptsAtOnce() : Attempts(limits()) {}
  static PasswordAttemptLimits limits() {
    PasswordAttemptLimits l;
    l.longestWait = std::chrono::milliseconds(300);
    return l;
  }
};

// 32 wrong passwords sent at once: the password is tried five times, the rest are refused.
TEST_F(AttemptsAtOnce, ParallelWrongOnesNeverTryMoreThanTheLimit) {
  std::atomic<int> tried{0}, refused{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 32; ++i)
    callers.emplace_back([&] {
      auto attempt = attempts_.reserve("10.0.0.5", kFile);
      if (attempt.refusal()) {
        ++refused;
        return;
      }
      ++tried;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the PFX file is being opened
      attempt.wrong();
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(tried.load(), 5);
  EXPECT_EQ(refused.load(), 27);
}

// Tries in flight hold their room: the sixth at once waits for one of them to end, and goes
// on as soon as one ends right; when none ends it is refused after the longest wait.
TEST_F(AttemptsAtOnce, TriesInFlightHoldTheirRoomUntilTheyEnd) {
  std::vector<PasswordAttempts::Attempt> held;
  for (int i = 0; i < 5; ++i) {
    held.push_back(attempts_.reserve("10.0.0.5", kFile));
    ASSERT_FALSE(held.back().refusal());
  }
  EXPECT_TRUE(refusal("10.0.0.5"));  // waited 300 ms: nothing ended
  EXPECT_EQ(refusal("10.0.0.5", kOtherFile), std::nullopt);
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    held.front().right();
  });
  auto sixth = attempts_.reserve("10.0.0.5", kFile);
  ender.join();
  EXPECT_FALSE(sixth.refusal());
}

// Wrong ones for one target from many addresses: at the ceiling every address is refused for
// it, one error line says so per window, and other targets go on.
TEST_F(Attempts, ManyAddressesAgainstOneTargetMeetTheCeiling) {
  for (int i = 0; i < 10; ++i) fail("10.0.1." + std::to_string(i), 2);
  auto refused = refusal("10.0.2.1");
  ASSERT_TRUE(refused);
  EXPECT_NE(refused->find("Novas tentativas serão aceitas em"), std::string::npos);
  EXPECT_TRUE(refusal("10.0.2.2"));
  EXPECT_EQ(refusal("10.0.2.1", kOtherFile), std::nullopt);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].first, zuzudid::support::LogPriority::Error);
  EXPECT_EQ(log_[0].second,
            "PFX file /srv/pfx/empresa.pfx: 20 wrong passwords or PINs within 10 min from all addresses; every "
            "address is refused for it until they leave that time");
  advance(std::chrono::minutes(10));
  EXPECT_EQ(refusal("10.0.2.1"), std::nullopt);
}

}  // namespace
