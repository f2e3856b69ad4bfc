// The expiry of temporary files of failed calls: which names count, the age and size limits,
// files of calls still at work, and a sweep after a call that ends by an exception.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/test_common.h"
#include "support/temp_sweeper.h"

namespace zuzudid::support {
namespace {

namespace fs = std::filesystem;
using testcommon::ScratchFolder;
using Clock = TempSweeper::Clock;

// These are the computer and user names given to every sweeper and built into serverName, so the
// tests' files carry names the sweeper counts as its own.
constexpr const char* kComputer = "servidor01";
constexpr const char* kUser = "zuzudid";

// For example, serverName(1) yields T1_servidor01_zuzudid.tmp, a name the name test expects to
// match.
std::string serverName(int n) { return "T" + std::to_string(n) + "_" + kComputer + "_" + kUser + ".tmp"; }

// A file of size bytes, last modified hoursAgo hours before now.
void makeFile(const fs::path& file, std::size_t size, double hoursAgo) {
  // The content is size copies of 'x', so the file's length in bytes is size, which the byte
  // totals in the reports rely on.
  testcommon::writeFile(file.string(), std::string(size, 'x'));
  // Going through a double-valued hour duration lets fractional ages work, e.g. 0.01 hours is 36
  // seconds before now.
  const auto when = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double, std::ratio<3600>>(hoursAgo));
  // utimensat takes seconds and nanoseconds, so the nanosecond count is split by 10^9: for
  // example, 1500000000 ns gives 1 s and 500000000 ns.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // times[0] is the access time and times[1] the modification time; both get the same moment.
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1000000000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1000000000);
  // AT_SYMLINK_NOFOLLOW stamps a symbolic link itself rather than its target.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// Records one call of the sweeper's log callback, kept in call order so tests can count and read
// the messages.
struct Logged {
  bool warning;
  std::string text;
};

class TempSweeperTest : public ::testing::Test {
 protected:
  // Every sweeper built here logs into the same log_ vector, so messages from several sweepers in
  // one test add up.
  TempSweeper make(std::chrono::seconds maxAge, std::uint64_t maxBytes) {
    return TempSweeper(temp_, TempLimits{maxAge, maxBytes}, kComputer, kUser,
                       [this](bool warning, const std::string& text) {
                         log_.push_back({warning, text});
                       });
  }
  bool exists(const std::string& name) const {
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link counts as present whatever its target;
    // with ec, an error yields false instead of throwing.
    return fs::exists(fs::symlink_status(temp_ / name, ec));
  }

  ScratchFolder scratch_;
  // Members are initialized in declaration order, so scratch_ already exists when temp_ is derived
  // from its path.
  fs::path temp_ = fs::path(scratch_.path()) / "temp";
  std::vector<Logged> log_;

  // temp_ is only a path until this point; each test starts with the folder present and empty.
  void SetUp() override { fs::create_directories(temp_); }
};

// Every name is checked on its own. Plain T<digits> names and a dot-prefixed copy ending in
// .aB3xYz match. A shorter suffix, a hyphen in the suffix, a double dot, a lowercase t, another
// computer or user, and a changed extension do not.
TEST(TempNames, OnlyTheServersOwnNamesForThisComputerAndUserCount) {
  struct Case {
    const char* name;
    bool matches;
  } cases[] = {
      {"T1_servidor01_zuzudid.tmp", true},
      {"T4999999_servidor01_zuzudid.tmp", true},
      {".T12_servidor01_zuzudid.tmp.aB3xYz", true},  // the PDF library's unfinished copy
      {"T_servidor01_zuzudid.tmp", false},
      {"t1_servidor01_zuzudid.tmp", false},
      {"T1a_servidor01_zuzudid.tmp", false},
      {"T1_outro01_zuzudid.tmp", false},
      {"T1_servidor01_root.tmp", false},
      {"T1_servidor01_zuzudid.pdf", false},
      {"T1_servidor01_zuzudid.tmp.bak", false},
      {"T1_servidor01_zuzudid.tmpx", false},
      {".T12_servidor01_zuzudid.tmp.aB3x", false},
      {".T12_servidor01_zuzudid.tmp.aB3-yz", false},
      {"..T12_servidor01_zuzudid.tmp.aB3xYz", false},
      {"SEQTMP.INI", false},
      {"aearqtemp.bin", false},
      {"Acesso", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isServerTempName(c.name, kComputer, kUser), c.matches) << c.name;
}

// Only the three server-named regular files older than 72 hours go, 1000 + 500 + 200 = 1700 bytes.
// The 71-hour file is the one kept, with 300 bytes. Foreign names, the subfolder's file, a folder
// and a symbolic link with server names are left alone and counted in neither total.
TEST_F(TempSweeperTest, ExpiredServerFilesGoEverythingElseStays) {
  makeFile(temp_ / serverName(1), 1000, 100);
  makeFile(temp_ / serverName(2), 500, 73);
  makeFile(temp_ / ("." + serverName(3) + ".Qw3rT9"), 200, 80);
  makeFile(temp_ / serverName(4), 300, 71);           // within the period
  makeFile(temp_ / "leia-me.txt", 10, 500);           // an administrator's file
  makeFile(temp_ / "T5_outro_zuzudid.tmp", 10, 500);  // another machine's
  fs::create_directories(temp_ / "Acesso");
  makeFile(temp_ / "Acesso" / "ae1.bin", 0, 500);
  fs::create_directories(temp_ / serverName(6));  // a folder with a server name: not a file
  makeFile(fs::path(scratch_.path()) / "outside.txt", 10, 500);
  // The link's target lies outside temp_; both the link and its target must survive.
  fs::create_symlink(fs::path(scratch_.path()) / "outside.txt", temp_ / serverName(7));

  // A 1 GiB limit is far above the bytes present, so only age decides here.
  TempSweeper sweeper = make(std::chrono::hours(72), 1ull << 30);
  const TempSweepReport r = sweeper.sweep();

  EXPECT_EQ(r.removedFiles, 3u);
  EXPECT_EQ(r.removedBytes, 1700u);
  EXPECT_EQ(r.keptFiles, 1u);
  EXPECT_EQ(r.keptBytes, 300u);
  EXPECT_EQ(r.failedFiles, 0u);
  for (const std::string& gone : {serverName(1), serverName(2), "." + serverName(3) + ".Qw3rT9"})
    EXPECT_FALSE(exists(gone)) << gone;
  for (const std::string& kept : {serverName(4), std::string("leia-me.txt"), std::string("T5_outro_zuzudid.tmp"),
                                  std::string("Acesso/ae1.bin"), serverName(6), serverName(7)})
    EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_TRUE(testcommon::fileExists(scratch_ / "outside.txt"));

  // One informational message covers the whole sweep, naming the count and the period in hours.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_FALSE(log_[0].warning);
  EXPECT_NE(log_[0].text.find("removed 3 temporary file(s)"), std::string::npos) << log_[0].text;
  EXPECT_NE(log_[0].text.find("72 hours"), std::string::npos) << log_[0].text;

  // Nothing left to do: nothing removed, nothing logged.
  EXPECT_EQ(sweeper.sweep().removedFiles, 0u);
  EXPECT_EQ(log_.size(), 1u);
}

// The four files are all within 72 hours, so only the size limit removes anything, oldest first,
// until the rest fits. For limit 599: 1000 is over, dropping file 1 leaves 600, still over, and
// dropping file 2 leaves 300. With 99 even the 100-byte newest file goes.
TEST_F(TempSweeperTest, OverTheSizeLimitTheOldestGoFirst) {
  struct Case {
    std::uint64_t limit;
    std::vector<int> kept;  // of files 1 (oldest, 400 bytes), 2 (300), 3 (200), 4 (newest, 100)
  } cases[] = {
      {1000, {1, 2, 3, 4}}, {999, {2, 3, 4}}, {600, {2, 3, 4}}, {599, {3, 4}}, {150, {4}}, {99, {}},
  };
  for (const auto& c : cases) {
    // Each case rewrites all four files, replacing survivors of the previous case, and sweeps with
    // a fresh sweeper.
    makeFile(temp_ / serverName(1), 400, 4);
    makeFile(temp_ / serverName(2), 300, 3);
    makeFile(temp_ / serverName(3), 200, 2);
    makeFile(temp_ / serverName(4), 100, 1);
    const TempSweepReport r = make(std::chrono::hours(72), c.limit).sweep();
    std::uint64_t keptBytes = 0;
    for (int n = 1; n <= 4; ++n) {
      const bool shouldStay = std::find(c.kept.begin(), c.kept.end(), n) != c.kept.end();
      EXPECT_EQ(exists(serverName(n)), shouldStay) << "limit " << c.limit << ", file " << n;
      // File n holds 100 * (5 - n) bytes: 400 for file 1 down to 100 for file 4.
      if (shouldStay) keptBytes += 100u * (5 - n);
    }
    EXPECT_EQ(r.keptFiles, c.kept.size()) << c.limit;
    EXPECT_EQ(r.keptBytes, keptBytes) << c.limit;
    // Whatever the case, what stays never exceeds the limit.
    EXPECT_LE(r.keptBytes, c.limit);
    EXPECT_EQ(r.removedFiles, 4 - c.kept.size()) << c.limit;
  }
}

TEST_F(TempSweeperTest, ZeroHoursKeepsNothing) {
  // A limit of zero hours removes even a file 36 seconds old.
  makeFile(temp_ / serverName(1), 10, 0.01);
  EXPECT_EQ(make(std::chrono::hours(0), 1ull << 30).sweep().removedFiles, 1u);
  EXPECT_FALSE(exists(serverName(1)));
}

TEST_F(TempSweeperTest, FilesOfCallsAtWorkStayAndAFailedCallSweeps) {
  // A 100-byte limit with 300-byte files makes size, not age, decide what goes.
  TempSweeper sweeper = make(std::chrono::hours(72), 100);
  makeFile(temp_ / serverName(1), 300, 1);  // a failed call's, from before
  {
    // While this guard exists, the file written after it began stays, even though its 300 bytes
    // alone exceed the limit, and it counts as kept.
    TempSweeper::CallInFlight call(sweeper);
    makeFile(temp_ / serverName(2), 300, 0);    // this call's, being written
    const TempSweepReport r = sweeper.sweep();  // e.g. another call failed meanwhile
    EXPECT_FALSE(exists(serverName(1)));
    EXPECT_TRUE(exists(serverName(2))) << "a running call's file was removed";
    EXPECT_EQ(r.removedFiles, 1u);
    EXPECT_EQ(r.keptFiles, 1u);
  }
  // Ended normally: no sweep of its own, its file is left to whoever comes next.
  EXPECT_TRUE(exists(serverName(2)));

  makeFile(temp_ / serverName(3), 300, 2);
  // The guard is destroyed during unwinding and sweeps. Files 2 and 3 go, because each would bring
  // the total over 100 bytes. The failing call's own 50-byte file stays.
  EXPECT_THROW(
      {
        TempSweeper::CallInFlight call(sweeper);
        makeFile(temp_ / serverName(4), 50, 0);
        throw std::runtime_error("the call failed");
      },
      std::runtime_error);
  // The failed call swept on its way out: over 100 bytes, the oldest went; its own file fits.
  EXPECT_FALSE(exists(serverName(3)));
  // File 2 was kept earlier only while its call was running; now it is just an older file over the
  // limit.
  EXPECT_FALSE(exists(serverName(2)));
  EXPECT_TRUE(exists(serverName(4)));
}

TEST_F(TempSweeperTest, FilesOfACallAtWorkTakeTheirRoomWithinTheLimit) {
  // With a 400-byte limit and two 300-byte files, the total of 600 is over, so one file has to go.
  TempSweeper sweeper = make(std::chrono::hours(72), 400);
  makeFile(temp_ / serverName(1), 300, 1);
  // The guard lives to the end of the test, so the sweep below runs while the call is still at
  // work.
  TempSweeper::CallInFlight call(sweeper);
  makeFile(temp_ / serverName(2), 300, 0);
  const TempSweepReport r = sweeper.sweep();
  EXPECT_FALSE(exists(serverName(1))) << "the older file did not make room";
  EXPECT_TRUE(exists(serverName(2)));
  EXPECT_EQ(r.removedFiles, 1u);
  EXPECT_EQ(r.keptBytes, 300u);
}

TEST_F(TempSweeperTest, AMissingOrUnreadableFolderIsNoFailure) {
  // With no folder, the report says unreadable, but nothing is logged.
  fs::remove_all(temp_);
  TempSweeper missing = make(std::chrono::hours(72), 100);
  const TempSweepReport r = missing.sweep();
  EXPECT_FALSE(r.folderReadable);
  EXPECT_EQ(r.removedFiles, 0u);
  EXPECT_TRUE(log_.empty()) << "a missing folder is the calls' to report";

  // temp_ is now a regular file, which cannot be listed; this case logs a warning that names the
  // path.
  testcommon::writeFile(temp_.string(), "a file where the folder should be");
  const TempSweepReport notAFolder = make(std::chrono::hours(72), 100).sweep();
  EXPECT_FALSE(notAFolder.folderReadable);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].warning);
  EXPECT_NE(log_[0].text.find(temp_.string()), std::string::npos) << log_[0].text;
}

// Sizes below 1024 stay in bytes, with "byte" for 1. Larger sizes use the largest fitting binary
// unit, with a fraction only when the size is not a whole number of that unit: 1536 is 1.5 × 1024.
TEST(SizeText, BinaryUnits) {
  EXPECT_EQ(sizeText(0), "0 bytes");
  EXPECT_EQ(sizeText(1), "1 byte");
  EXPECT_EQ(sizeText(1023), "1023 bytes");
  EXPECT_EQ(sizeText(1024), "1 KiB");
  EXPECT_EQ(sizeText(1536), "1.5 KiB");
  EXPECT_EQ(sizeText(900ull << 20), "900 MiB");
  EXPECT_EQ(sizeText(1ull << 30), "1 GiB");
}

}  // namespace
}  // namespace zuzudid::support
