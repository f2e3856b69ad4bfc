/*
 * Tests the temporary-name draw. It keeps a counter under [SEQ] Temp in SEQTMP.INI in the given
 * folder and builds "T<n>_<host letters><host digits>_<user letters><user digits><ext>". The cases
 * cover the first draw, the wrap past five million, bad stored values, skipping names that already
 * exist in the current folder, and keeping other content of the file. Threads and helper processes
 * drawing together must get distinct, gap-free numbers under the aearqtemp.bin lock file, which is
 * gone afterwards. Further cases cover errors, waiting for a lock holder, and the exclusive-access
 * variant that shares the same counter.
 */
#include "support/temp_names.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/test_common.h"
#include "support/acesso_exclusivo.h"
#include "support/errors.h"
#include "support/ini_file.h"

namespace zuzudid {
namespace {

using testcommon::ChildProcess;
using testcommon::fileExists;
using testcommon::readFile;
using testcommon::ScratchFolder;
using testcommon::writeFile;

// -1 marks a missing key apart from any stored number.
std::int32_t storedSequence(const ScratchFolder& dir) {
  return support::IniFile::load(dir / "SEQTMP.INI").readInteger("SEQ", "Temp", -1);
}

// The part of a name after the number, worked out here from the system's own answers.
std::string expectedSuffix(const std::string& extension) {
  // Zero-filled, with one byte held back, so a cut-short host name stays terminated.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Uses the effective user, and an empty name when the account has no passwd entry.
  const struct passwd* pw = ::getpwuid(::geteuid());
  const std::string user = pw != nullptr ? pw->pw_name : "";
  auto letters = [](const std::string& s) {
    std::string o;
    for (char c : s) {
      // The unsigned char cast keeps bytes above 127 valid for isalpha.
      if (std::isalpha(static_cast<unsigned char>(c))) o += c;
    }
    return o;
  };
  auto digits = [](const std::string& s) {
    std::string o;
    for (char c : s) {
      if (std::isdigit(static_cast<unsigned char>(c))) o += c;
    }
    return o;
  };
  // For example, host "srv01", user "ana2" and ".tmp" give "_srv01_ana2.tmp".
  return "_" + letters(host) + digits(host) + "_" + letters(user) + digits(user) + extension;
}

TEST(TemporaryNames, LettersAndDigitsFilters) {
  struct Case {
    const char* text;
    const char* letters;
    const char* digits;
  };
  const Case cases[] = {
      {"SRV-01", "SRV", "01"},           {"A1B2", "AB", "12"}, {"SYSTEM", "SYSTEM", ""},
      {"joão.silva 2", "joosilva", "2"},  // accented letters and everything above code 127 drop out
      {"Ωmega_9€", "mega", "9"},         {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fSomenteLetras(c.text), c.letters) << c.text;
    EXPECT_EQ(fSomenteDigitos(c.text), c.digits) << c.text;
  }
}

TEST(TemporaryNames, FirstDrawWithoutTheFileUsesOne) {
  ScratchFolder dir;
  EXPECT_EQ(fNomeArquivoTemporario(".tmp", dir.path()), "T1" + expectedSuffix(".tmp"));
  // With no file, the first number is 1, and the file is created holding just that.
  EXPECT_EQ(readFile(dir / "SEQTMP.INI"), "[SEQ]\nTemp=1\n");
  EXPECT_EQ(fNomeArquivoTemporario(".tmp", dir.path()), "T2" + expectedSuffix(".tmp"));
  EXPECT_EQ(storedSequence(dir), 2);
  // The draw's lock file does not outlast the draw.
  EXPECT_FALSE(fileExists(dir / "aearqtemp.bin"));
}

TEST(TemporaryNames, WrapsAtFiveMillion) {
  ScratchFolder dir;
  writeFile(dir / "SEQTMP.INI", "[SEQ]\nTemp=4999999\n");
  // 4999999 leads to drawing 5000000, but the stored value wraps to 1, so the next draw gives 2.
  EXPECT_EQ(fNomeArquivoTemporario(".tmp", dir.path()), "T5000000" + expectedSuffix(".tmp"));
  EXPECT_EQ(storedSequence(dir), 1);
  EXPECT_EQ(fNomeArquivoTemporario(".tmp", dir.path()), "T2" + expectedSuffix(".tmp"));
  EXPECT_EQ(storedSequence(dir), 2);
}

TEST(TemporaryNames, AValueThatIsNotANumberStartsFromZero) {
  ScratchFolder dir;
  writeFile(dir / "SEQTMP.INI", "[SEQ]\nTemp=abc\n");
  // A stored value that is not a number counts as 0, so the draw gives 1.
  EXPECT_EQ(fNomeArquivoTemporario(".x", dir.path()), "T1" + expectedSuffix(".x"));
}

TEST(TemporaryNames, ANameThatExistsInTheCurrentFolderIsSkipped) {
  ScratchFolder dir;
  ScratchFolder current("-cwd");
  writeFile(dir / "SEQTMP.INI", "[SEQ]\nTemp=5\n");
  // Stored 5, and T6 and T7 already exist in the current folder, so both are skipped.
  writeFile(current / ("T6" + expectedSuffix(".tmp")), "");
  writeFile(current / ("T7" + expectedSuffix(".tmp")), "");
  // The same name in the modules folder is not looked at.
  writeFile(dir / ("T8" + expectedSuffix(".tmp")), "");
  testcommon::ScopedCurrentFolder cwd(current.path());
  // T8 is drawn even though it exists in dir, since only the current folder is checked.
  EXPECT_EQ(fNomeArquivoTemporario(".tmp", dir.path()), "T8" + expectedSuffix(".tmp"));
  // Skipped numbers are used up: the stored value is 8, not 6.
  EXPECT_EQ(storedSequence(dir), 8);
}

TEST(TemporaryNames, OtherSectionsOfTheSequenceFileSurvive) {
  ScratchFolder dir;
  writeFile(dir / "SEQTMP.INI", "[Outro]\r\nchave=valor\r\n[SEQ]\r\nTemp=41\r\nExtra=1\r\n");
  fNomeArquivoTemporario(".tmp", dir.path());
  // Only the Temp value changes. CRLF line ends, other sections and other keys stay as they were.
  EXPECT_EQ(readFile(dir / "SEQTMP.INI"), "[Outro]\r\nchave=valor\r\n[SEQ]\r\nTemp=42\r\nExtra=1\r\n");
}

// 8 threads here and 2 other processes draw at the same time: every name is different and the
// file ends holding the count of all draws.
TEST(TemporaryNames, ThreadsAndProcessesDrawingAtOnceGetDistinctNames) {
  ScratchFolder dir;
  constexpr int kThreads = 8;
  constexpr int kPerDrawer = 5;
  constexpr int kProcesses = 2;

  std::vector<std::unique_ptr<ChildProcess>> others;
  for (int p = 0; p < kProcesses; ++p) {
    // Each helper prints "ready" and then blocks until it reads a line, so every drawer starts at
    // about the same time.
    others.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"names", dir.path(), std::to_string(kPerDrawer), ".tmp"}));
    ASSERT_EQ(others.back()->readLine(), "ready");
  }

  std::mutex m;
  std::vector<std::string> names;
  std::vector<std::string> errors;
  std::vector<std::thread> threads;
  for (auto& other : others) other->writeLine("go");
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerDrawer; ++i) {
        try {
          std::string name = fNomeArquivoTemporario(".tmp", dir.path());
          std::lock_guard lock(m);
          names.push_back(std::move(name));
        } catch (const std::exception& e) {
          std::lock_guard lock(m);
          errors.push_back(e.what());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& other : others) {
    for (auto& name : other->readAllLines()) names.push_back(name);
    EXPECT_EQ(other->wait(), 0);
  }

  // The streamed message is only evaluated when the check fails, so front() is never called on an
  // empty vector.
  EXPECT_TRUE(errors.empty()) << errors.front();
  // 10 drawers times 5 gives 50 names.
  constexpr int kTotal = (kThreads + kProcesses) * kPerDrawer;
  ASSERT_EQ(names.size(), static_cast<std::size_t>(kTotal));
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_EQ(distinct.size(), names.size());
  // Every number from 1 to 50 appears once, with no gaps and no repeats.
  for (int n = 1; n <= kTotal; ++n) {
    EXPECT_EQ(distinct.count("T" + std::to_string(n) + expectedSuffix(".tmp")), 1u) << n;
  }
  EXPECT_EQ(readFile(dir / "SEQTMP.INI"), "[SEQ]\nTemp=" + std::to_string(kTotal) + "\n");
  // Nothing left beside it: no lock file, no half-written copy.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  // Only the sequence file remains: no lock file and no partial copy.
  EXPECT_EQ(left, std::vector<std::string>{"SEQTMP.INI"});
}

TEST(TemporaryNames, ASequenceFileThatCannotBeWrittenFailsTheCallAndReleasesTheLock) {
  ScratchFolder dir;
  // A folder with the sequence file's name makes the write fail.
  std::filesystem::create_directory(dir / "SEQTMP.INI");
  EXPECT_THROW(fNomeArquivoTemporario(".tmp", dir.path()), support::EIniFileException);
  // The lock file is gone even though the call threw.
  EXPECT_FALSE(fileExists(dir / "aearqtemp.bin"));
}

TEST(TemporaryNames, WaitsForTheHolderOfTheLock) {
  ScratchFolder dir;
  // The helper takes the manual lock "arqtemp", whose file is aearqtemp.bin in the folder.
  ChildProcess holder({"hold", dir.path(), "arqtemp"});
  ASSERT_EQ(holder.readLine(), "held");
  std::string name;
  std::thread drawer([&] { name = fNomeArquivoTemporario(".tmp", dir.path()); });
  // The drawer cannot finish while the other process holds the lock; let it go.
  EXPECT_FALSE(fileExists(dir / "SEQTMP.INI"));
  // Closing stdin makes the helper release the lock, and the drawer then finishes.
  holder.closeStdin();
  drawer.join();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(name, "T1" + expectedSuffix(".tmp"));
}

TEST(TemporaryNames, ALockFolderThatNeverTakesTheFileEndsTheWaitWithAnError) {
  ScratchFolder dir;
  support::SequenceDrawOptions quick;
  // Retries every 1 ms and gives up after 20 ms, so the test ends quickly.
  quick.retryInterval = std::chrono::milliseconds(1);
  quick.failureLimit = std::chrono::milliseconds(20);
  try {
    support::drawSequenceName(
        dir / "nao-existe", "arqtemp", [](std::int64_t n) { return std::to_string(n); }, quick);
    FAIL() << "no error";
  } catch (const support::GeneralError& e) {
    // The error names the lock file it could not take.
    EXPECT_NE(std::string(e.what()).find("aearqtemp.bin"), std::string::npos) << e.what();
  }
}

TEST(TemporaryNames, TheExclusiveAccessVariantSharesTheSequence) {
  ScratchFolder dir;
  writeFile(dir / "SEQTMP.INI", "[SEQ]\nTemp=9\n");
  // The variant's name has no host or user part, but it advances the same counter: 9 becomes 10,
  // and the next ordinary draw gets 11.
  EXPECT_EQ(TAcessoExclusivo::fNomeArqTemp_Exclusivo(".db", dir.path()), "T10.db");
  EXPECT_EQ(fNomeArquivoTemporario(".tmp", dir.path()), "T11" + expectedSuffix(".tmp"));
  writeFile(dir / "SEQTMP.INI", "[SEQ]\nTemp=4999999\n");
  EXPECT_EQ(TAcessoExclusivo::fNomeArqTemp_Exclusivo(".db", dir.path()), "T5000000.db");
  // The variant wraps the same way: 4999999 yields 5000000, and 1 is stored.
  EXPECT_EQ(storedSequence(dir), 1);
}

}  // namespace
}  // namespace zuzudid
