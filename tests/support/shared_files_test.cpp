// Files the family's programs share in one folder stay usable by every account that runs them
// there: group-owned and group-writable whatever the umask, handed to the folder's owner when
// root makes them, kept whose they were when replaced; and no temporaries pile up.
#include "support/shared_files.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_common.h"
#include "support/acesso_exclusivo.h"
#include "support/atomic_file.h"
#include "support/file_descriptor.h"
#include "support/ini_file.h"
#include "support/lock_file.h"
#include "support/temp_names.h"

namespace zuzudid {
namespace {

namespace fs = std::filesystem;
using testcommon::fileExists;
using testcommon::readFile;
using testcommon::ScratchFolder;
using testcommon::writeFile;

// lstat reports a symlink itself rather than its target. A failure marks the test as failed but
// still returns the zeroed struct.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Sets the process umask for one scope and puts the old one back. The umask is process-wide, so
// every thread sees it while the object lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// Keeps ASCII letters when letters is true and ASCII digits otherwise. For example, "SRV-01" gives
// "SRV" or "01".
std::string filtered(const std::string& s, bool letters) {
  std::string out;
  for (char c : s) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (letters ? letter : digit) out += c;
  }
  return out;
}

// The name the draw gives number n for that user on this machine, worked out here.
std::string nameFor(int n, const std::string& user) {
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the name stays
  // terminated even if it is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Letters then digits of each part. For example, n=3, host "srv01" and user "root" give
  // "T3_srv01_root.tmp".
  return "T" + std::to_string(n) + "_" + filtered(host, true) + filtered(host, false) + "_" + filtered(user, true) +
         filtered(user, false) + ".tmp";
}

std::int32_t storedSequence(const std::string& folder) {
  // The -1 default tells a missing key apart from any stored number.
  return support::IniFile::load(folder + "SEQTMP.INI").readInteger("SEQ", "Temp", -1);
}

// A 0077 umask would leave new files at 0600. The draw's sequence file, a lock file and the lock
// folder must still carry group bits and the folder's group.
TEST(SharedFiles, UnderATightUmaskTheFolderGroupCanStillUseEverything) {
  ScratchFolder dir;
  fs::create_directory(dir / "temp");
  const ScopedUmask tight(0077);
  const struct stat folder = statOf(dir.path());

  fNomeArquivoTemporario(".tmp", dir.path());
  const struct stat seq = statOf(dir / "SEQTMP.INI");
  // 0660 even though the umask removes all group bits.
  EXPECT_EQ(seq.st_mode & 07777, 0660u);
  EXPECT_EQ(seq.st_gid, folder.st_gid);

  support::LockFile lock = support::LockFile::tryAcquire(dir / "aearqtemp.bin");
  ASSERT_TRUE(lock.held());
  // The lock file gets group read and write under the tight umask too.
  EXPECT_EQ(statOf(dir / "aearqtemp.bin").st_mode & 07777, 0660u);
  lock.release();

  EXPECT_EQ(lockFolderOf(dir.path()), dir / "temp/Acesso/");
  // 02770: the setgid bit makes files created inside take the folder's group.
  EXPECT_EQ(statOf(dir / "temp/Acesso").st_mode & 07777, 02770u);

  // A file the account already shared keeps its mode when replaced, with group access added.
  ::chmod((dir / "SEQTMP.INI").c_str(), 0640);
  // A 0640 file gains group write and becomes 0660.
  fNomeArquivoTemporario(".tmp", dir.path());
  EXPECT_EQ(statOf(dir / "SEQTMP.INI").st_mode & 07777, 0660u);
  ::chmod((dir / "SEQTMP.INI").c_str(), 0664);
  fNomeArquivoTemporario(".tmp", dir.path());
  // A 0664 file keeps its other-read bit; only missing group access is added.
  EXPECT_EQ(statOf(dir / "SEQTMP.INI").st_mode & 07777, 0664u);
  // Three draws so far, so the stored number is 3.
  EXPECT_EQ(storedSequence(dir.path()), 3);
}

// Only names shaped like the sequence file's own temporaries are removed, and only once they are
// over a minute old. In these cases that is "SEQTMP.INI." plus six letters or digits. Other suffix
// lengths, other base names and young files all stay.
TEST(SharedFiles, LeftoverTemporariesOlderThanAMinuteGoAtTheNextDraw) {
  ScratchFolder dir;
  // Two minutes back is safely past the one-minute limit.
  const auto old = std::chrono::system_clock::now() - std::chrono::minutes(2);
  const std::vector<std::string> oldFiles{"SEQTMP.INI.AbC123", "SEQTMP.INI.bak", "SEQTMP.INI.ab12", "OUTRO.INI.AbC123",
                                          "SEQTMP.INI.ab1234x"};
  for (const auto& name : oldFiles) {
    writeFile(dir / name, "[SEQ]\nTemp=9\n");
    // Sets both the access time and the modification time to the old moment.
    const struct timespec times[2] = {
        {std::chrono::system_clock::to_time_t(old), 0},
        {std::chrono::system_clock::to_time_t(old), 0},
    };
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  }
  // This one has a matching name but is fresh, so it must survive.
  writeFile(dir / "SEQTMP.INI.QwE456", "[SEQ]\nTemp=9\n");  // a save in progress, seconds old

  fNomeArquivoTemporario(".tmp", dir.path());
  EXPECT_FALSE(fileExists(dir / "SEQTMP.INI.AbC123"));
  for (const auto& kept :
       {"SEQTMP.INI.bak", "SEQTMP.INI.ab12", "OUTRO.INI.AbC123", "SEQTMP.INI.ab1234x", "SEQTMP.INI.QwE456"}) {
    EXPECT_TRUE(fileExists(dir / kept)) << kept;
  }
  // The leftovers hold Temp=9, yet the count starts at 1, so no leftover is read as the sequence
  // file.
  EXPECT_EQ(readFile(dir / "SEQTMP.INI"), "[SEQ]\nTemp=1\n");
}

// ---- Two accounts: root and an unprivileged one --------------------------------------------

struct Account {
  // Account ids default to 0 until SetUp fills them from the system's account and group entries.
  uid_t uid = 0;
  gid_t gid = 0;
  gid_t sharedGroup = 0;  // a supplementary group, the shared folder's
  std::string name;
};

// Runs body in a child process as the account, under umask 0077, and returns the lines it
// produced ("error: ..." when it threw).
std::vector<std::string> runAs(const Account& account, const std::function<std::vector<std::string>()>& body) {
  // O_CLOEXEC keeps the pipe out of any program exec'd later. The FileDescriptor wrappers close
  // each end on every path out.
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  support::FileDescriptor readEnd(out[0]);
  support::FileDescriptor writeEnd(out[1]);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // The child closes its copy of the read end, so the parent's read sees end of file once the
    // child's write end closes.
    readEnd.reset();
    std::string text;
    // Groups are set first, then the gid, then the uid: once setuid drops root, further group
    // changes would be refused. setgroups leaves the shared group as the only supplementary group.
    if (::setgroups(1, &account.sharedGroup) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0) {
      text = "error: cannot switch accounts\n";
    } else {
      ::umask(0077);
      try {
        for (const auto& line : body()) text += line + "\n";
      } catch (const std::exception& e) {
        text += std::string("error: ") + e.what() + "\n";
      }
    }
    // write may send less than asked, so the loop resends the rest. It gives up on an error.
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(writeEnd.get(), text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // _exit skips the test framework's exit handlers in the forked copy. The status is always 0,
    // and failures travel as "error:" lines.
    _exit(0);
  }
  // The parent drops its write end; otherwise read would never see end of file.
  writeEnd.reset();
  std::string text;
  // One 60-second limit covers the whole read, not each chunk.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    struct pollfd p {
      readEnd.get(), POLLIN, 0
    };
    // poll returning 0 means time ran out. The child is killed, and the reap below still collects
    // it.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
      ::kill(pid, SIGKILL);
      text += "error: timed out\n";
      break;
    }
    char chunk[1024];
    const ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    // 0 is end of file: the child wrote everything and exited.
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  readEnd.reset();
  ::waitpid(pid, nullptr, 0);
  std::vector<std::string> lines;
  std::stringstream s(text);
  // Splits the collected text into lines without their newlines.
  for (std::string line; std::getline(s, line);) lines.push_back(line);
  return lines;
}

// A sticky folder like the installed modules folder: root's, shared with a group, with a
// "temp/" that belongs to the unprivileged account.
class SharedFilesAcrossAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    // Switching between two accounts needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts (CI runs as root)";
    const struct passwd* pw = ::getpwnam("nobody");
    const struct group* gr = ::getgrnam("users");
    if (pw == nullptr || gr == nullptr) GTEST_SKIP() << "needs the account \"nobody\" and the group \"users\"";
    other_ = {pw->pw_uid, pw->pw_gid, gr->gr_gid, pw->pw_name};
    // If the shared group were the account's own, setgroups would prove nothing about
    // supplementary-group access.
    ASSERT_NE(other_.gid, other_.sharedGroup) << "the shared group must not be the account's own";
    char tmpl[] = "/tmp/zuzudid-shared-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    folder_ = std::string(tmpl) + "/";
    ASSERT_EQ(::chown(folder_.c_str(), 0, other_.sharedGroup), 0);
    // 01770: the sticky bit lets group members create files here but not delete or rename files
    // owned by others. Root owns the folder.
    ASSERT_EQ(::chmod(folder_.c_str(), 01770), 0);
    ASSERT_EQ(::mkdir((folder_ + "temp").c_str(), 0770), 0);
    // temp/ belongs to the unprivileged account, so the lock folder made under it is handed to
    // that account.
    ASSERT_EQ(::chown((folder_ + "temp").c_str(), other_.uid, other_.sharedGroup), 0);
  }
  void TearDown() override {
    // Releases any process lock the parent took before the folder is removed.
    finalizeExclusiveAccess();
    if (!folder_.empty()) fs::remove_all(folder_);
  }

  // Checks owner, group and permission bits together, tagging any failure with the path.
  void expectOwner(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    const struct stat st = statOf(path);
    EXPECT_EQ(st.st_uid, uid) << path;
    EXPECT_EQ(st.st_gid, gid) << path;
    EXPECT_EQ(st.st_mode & 07777, mode) << path;
  }

  Account other_;
  std::string folder_;
};

TEST_F(SharedFilesAcrossAccounts, DrawAsRootThenAsTheUnprivilegedAccount) {
  const ScopedUmask tight(0077);
  const std::string seq = folder_ + "SEQTMP.INI";

  // Root's new files go to the folder's owner and group.
  EXPECT_EQ(fNomeArquivoTemporario(".tmp", folder_), nameFor(1, "root"));
  expectOwner(seq, 0, other_.sharedGroup, 0660);
  // The draw's lock file is gone once the draw ends.
  EXPECT_FALSE(fileExists(folder_ + "aearqtemp.bin"));
  pIniciaAcessoExclusivo(folder_);
  ASSERT_TRUE(fAcessoExclusivoIniciado());
  // The lock folder and root's lock file under temp/ are handed to temp's owner, not left to root.
  expectOwner(folder_ + "temp/Acesso", other_.uid, other_.sharedGroup, 02770);
  expectOwner(folder_ + "temp/Acesso/ae1.bin", other_.uid, other_.sharedGroup, 0660);
  finalizeExclusiveAccess();
  // A typed lock file that a crashed run as root left behind, as the lock made it: in the sticky
  // folder the other account can open it but not delete it.
  {
    // Made 0600 as root, then shared with the folder's group the same way a lock file is.
    const support::FileDescriptor file(
        ::open((folder_ + "acessgbkp.bin").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(file);
    support::shareWithFolder(file.get(), statOf(folder_));
  }

  // A copy of the path goes into the lambda that the forked child runs.
  const std::string folder = folder_;
  const auto lines = runAs(other_, [folder] {
    std::vector<std::string> out;
    out.push_back(fNomeArquivoTemporario(".tmp", folder));
    pIniciaAcessoExclusivo(folder);
    TAcessoExclusivo* own = AcessoExclusivoSistema();
    out.push_back(own != nullptr ? own->fFileName() : "none");
    TAcessoExclusivo check(folder);
    check.MostraMensagemProcessoExcl(false);
    out.push_back(check.fProcessoExclusivo() ? "blocked" : "free");
    out.push_back(support::removeIfStale(folder + "acessgbkp.bin") == support::StaleCheck::Unheld ? "unheld" : "other");
    out.push_back(check.fTravaSistema(TTipoAcessoExclusivo::aeDiversos) ? "typed" : "refused");
    finalizeExclusiveAccess();
    return out;
  });
  // The account draws 2 and gets ae1.bin, since root released its lock. No process holds exclusive
  // access. Root's stale file reports as unheld, and a typed lock is still granted.
  EXPECT_EQ(lines, (std::vector<std::string>{nameFor(2, other_.name), folder_ + "temp/Acesso/ae1.bin", "free", "unheld",
                                             "typed"}));
  // Rewritten where it was: still root's, the group's, 0660.
  expectOwner(seq, 0, other_.sharedGroup, 0660);
  // The account's replacement wrote 2 into the file root owns.
  EXPECT_EQ(readFile(seq), "[SEQ]\nTemp=2\n");
  // The sticky bit stops the account from deleting root's leftover lock file.
  EXPECT_TRUE(fileExists(folder_ + "acessgbkp.bin"));

  // Root's next draw continues the shared count at 3 and keeps the owner and mode.
  EXPECT_EQ(fNomeArquivoTemporario(".tmp", folder_), nameFor(3, "root"));
  expectOwner(seq, 0, other_.sharedGroup, 0660);
}

TEST_F(SharedFilesAcrossAccounts, ARunAsRootKeepsTheOwnerGroupAndModeOfWhatItReplaces) {
  const ScopedUmask tight(0077);
  const std::string seq = folder_ + "SEQTMP.INI";
  const std::string folder = folder_;
  auto draw = [folder] { return std::vector<std::string>{fNomeArquivoTemporario(".tmp", folder)}; };

  // The account makes the file first, so it owns it.
  EXPECT_EQ(runAs(other_, draw), std::vector<std::string>{nameFor(1, other_.name)});
  expectOwner(seq, other_.uid, other_.sharedGroup, 0660);
  ASSERT_EQ(::chmod(seq.c_str(), 0664), 0);

  EXPECT_EQ(fNomeArquivoTemporario(".tmp", folder_), nameFor(2, "root"));
  // Root replaces the file but keeps the account as owner and keeps the 0664 mode it found.
  expectOwner(seq, other_.uid, other_.sharedGroup, 0664);

  // The account can still replace its own file in the sticky folder.
  EXPECT_EQ(runAs(other_, draw), std::vector<std::string>{nameFor(3, other_.name)});
  expectOwner(seq, other_.uid, other_.sharedGroup, 0664);
  EXPECT_EQ(readFile(seq), "[SEQ]\nTemp=3\n");
  // Only the sequence file and temp/ are left: no temporaries or lock files.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name == "SEQTMP.INI" || name == "temp") << name;
  }
}

}  // namespace
}  // namespace zuzudid
