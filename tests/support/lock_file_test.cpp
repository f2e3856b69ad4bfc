/*
 * Tests LockFile, removeIfStale and ManualLock in a scratch folder: within one process, across
 * threads, and against child processes run through ChildProcess with "hold", "wait-hold" and
 * "crash-hold". tryAcquire gives a held lock, Busy while someone else holds it, or Failed with an
 * errno when the file cannot be made; acquire waits instead of returning Busy. release deletes the
 * file, and a leftover file nobody holds does not block. ManualLock maps a name to a lower-case
 * file like "aearqtemp.bin" in its folder and lets go of it when another name is taken or the
 * object is destroyed.
 */
#include "support/lock_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/test_common.h"
#include "support/manual_lock.h"

namespace zuzudid::support {
namespace {

using testcommon::ChildProcess;
using testcommon::fileExists;
using testcommon::ScratchFolder;

TEST(LockFile, ASecondHolderInTheSameProcessIsRefusedUntilRelease) {
  ScratchFolder dir;
  const std::string path = dir / "aex.bin";
  LockFile first = LockFile::tryAcquire(path);
  ASSERT_TRUE(first.held());
  LockFile second = LockFile::tryAcquire(path);
  EXPECT_FALSE(second.held());
  // Busy within the same process shows the lock also excludes holders inside one process, not only
  // other processes.
  EXPECT_EQ(second.status(), LockFile::Status::Busy);

  first.release();
  EXPECT_FALSE(fileExists(path));
  LockFile third = LockFile::tryAcquire(path);
  EXPECT_TRUE(third.held());
}

TEST(LockFile, ALeftoverNobodyHoldsDoesNotBlockAndIsDeletedOnRelease) {
  ScratchFolder dir;
  const std::string path = dir / "aex.bin";
  testcommon::writeFile(path, "leftover");
  {
    // A file that is already there but unlocked is taken over. Leaving the scope releases the lock
    // and deletes the file.
    LockFile lock = LockFile::tryAcquire(path);
    ASSERT_TRUE(lock.held());
  }
  EXPECT_FALSE(fileExists(path));
}

TEST(LockFile, AFolderThatCannotHoldTheFileFails) {
  ScratchFolder dir;
  LockFile lock = LockFile::tryAcquire(dir / "nao-existe/aex.bin");
  EXPECT_EQ(lock.status(), LockFile::Status::Failed);
  EXPECT_EQ(lock.error(), ENOENT);
  std::filesystem::create_directory(dir / "pasta.bin");
  // A folder standing at the lock path is Failed, not Busy.
  EXPECT_EQ(LockFile::tryAcquire(dir / "pasta.bin").status(), LockFile::Status::Failed);
}

// Threads take and release one lock as fast as they can; a lock that loses track of its file
// (released path recreated, old inode still locked) lets two of them in at once. Taken either
// by retrying tryAcquire or by waiting in acquire.
void churn(bool wait) {
  ScratchFolder dir;
  const std::string path = dir / "aearqtemp.bin";
  // inside counts threads currently between entry and release. overlaps records an entry made
  // while another thread was inside. strays records a hold on a file the path no longer names.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> entries{0};
  std::atomic<int> strays{0};
  constexpr int kThreads = 4;
  // 4 threads times 1500 rounds must give exactly 6000 entries.
  constexpr int kRounds = 1500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // Starts holding nothing and is assigned the result of each attempt.
        LockFile lock;
        if (wait) {
          lock = LockFile::acquire(path);
        } else {
          do {
            lock = LockFile::tryAcquire(path);
            // Yielding gives the holder time to release instead of spinning.
            if (!lock.held()) std::this_thread::yield();
          } while (!lock.held());
        }
        if (!lock.held()) continue;  // counted below: entries fall short
        // fetch_add returns the previous count, so any value but 0 means another thread was
        // already inside.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        if (!lock.holds(path)) strays.fetch_add(1);  // holding a file the path no longer names
        entries.fetch_add(1);
        // Yielding while inside widens the window in which a second holder would show up.
        std::this_thread::yield();
        inside.fetch_sub(1);
        lock.release();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(strays.load(), 0);
  EXPECT_EQ(entries.load(), kThreads * kRounds);
  // The last release leaves no file behind.
  EXPECT_FALSE(fileExists(path));
}

TEST(LockFile, NeverTwoHoldersAtOnceUnderChurn) { churn(/*wait=*/false); }

TEST(LockFile, NeverTwoHoldersAtOnceWhileWaiting) { churn(/*wait=*/true); }

TEST(LockFile, WaitingOnAFolderThatCannotHoldTheFileFailsAtOnce) {
  ScratchFolder dir;
  // Waiting cannot end a missing folder, so acquire must return ENOENT at once instead of
  // blocking.
  const LockFile lock = LockFile::acquire(dir / "nao-existe/aearqtemp.bin");
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(lock.status(), LockFile::Status::Failed);
  EXPECT_EQ(lock.error(), ENOENT);
}

// A waiter in another process gets the lock once this one lets go, without anyone retrying.
TEST(LockFile, AWaiterInAnotherProcessGetsTheLockOnceItIsLetGo) {
  ScratchFolder dir;
  const std::string path = dir / "aearqtemp.bin";
  LockFile mine = LockFile::tryAcquire(path);
  ASSERT_TRUE(mine.held());
  ChildProcess waiter({"wait-hold", dir.path(), "arqtemp"});
  // "waiting" shows the child is blocked in acquire while this process holds the file.
  ASSERT_EQ(waiter.readLine(), "waiting");
  EXPECT_TRUE(mine.holds(path));
  mine.release();
  // The child prints "held" only after its wait returns, so this read blocks until the release
  // hands the lock over.
  EXPECT_EQ(waiter.readLine(), "held");
  // The temporary LockFile is Busy because the child now holds the lock; it is destroyed at the
  // end of the statement.
  EXPECT_EQ(LockFile::tryAcquire(path).status(), LockFile::Status::Busy);
  // Closing the child's stdin tells it to release and exit. The file is gone afterwards.
  waiter.closeStdin();
  EXPECT_EQ(waiter.wait(), 0);
  EXPECT_FALSE(fileExists(path));
}

TEST(LockFile, RemoveIfStaleTellsTheFourCases) {
  ScratchFolder dir;
  const std::string path = dir / "aecri.bin";
  // No file gives Absent. An unheld file gives Removed and is deleted. A held file gives Held and
  // stays. A folder gives Failed.
  EXPECT_EQ(removeIfStale(path), StaleCheck::Absent);

  testcommon::writeFile(path, "");
  EXPECT_EQ(removeIfStale(path), StaleCheck::Removed);
  EXPECT_FALSE(fileExists(path));

  LockFile held = LockFile::tryAcquire(path);
  ASSERT_TRUE(held.held());
  EXPECT_EQ(removeIfStale(path), StaleCheck::Held);
  EXPECT_TRUE(fileExists(path));

  std::filesystem::create_directory(dir / "pasta.bin");
  EXPECT_EQ(removeIfStale(dir / "pasta.bin"), StaleCheck::Failed);
}

TEST(LockFile, ALockHeldByAnotherProcessRefusesUntilItEnds) {
  ScratchFolder dir;
  ChildProcess other({"hold", dir.path(), "ArqTemp"});
  ASSERT_EQ(other.readLine(), "held");
  const std::string path = dir / "aearqtemp.bin";
  EXPECT_EQ(LockFile::tryAcquire(path).status(), LockFile::Status::Busy);
  // A holder in another process makes the file Held, not stale.
  EXPECT_EQ(removeIfStale(path), StaleCheck::Held);

  other.closeStdin();
  EXPECT_EQ(other.wait(), 0);
  EXPECT_FALSE(fileExists(path));
  EXPECT_TRUE(LockFile::tryAcquire(path).held());
}

TEST(LockFile, ACrashedHoldersFileDoesNotBlock) {
  ScratchFolder dir;
  ChildProcess crashed({"crash-hold", dir.path(), "ArqTemp"});
  ASSERT_EQ(crashed.readLine(), "held");
  // crash-hold ends without releasing. Its file stays, yet the next tryAcquire takes it as an
  // unheld leftover.
  crashed.wait();
  const std::string path = dir / "aearqtemp.bin";
  ASSERT_TRUE(fileExists(path));  // left behind

  LockFile lock = LockFile::tryAcquire(path);
  EXPECT_TRUE(lock.held());
  lock.release();
  EXPECT_FALSE(fileExists(path));
}

// ---- The manual lock class -------------------------------------------------------------------

TEST(ManualLock, LockNameGivesALowerCaseFileInTheFolder) {
  ScratchFolder dir;
  for (const char* name : {"ArqTemp", "arqtemp"}) {
    util_global::ManualLock lock(dir.path());  // trailing "/" dropped
    EXPECT_EQ(lock.wDirSistema() + "/", dir.path());
    ASSERT_TRUE(lock.fTravaManual(name)) << name;
    EXPECT_EQ(lock.wArqManual(), "aearqtemp.bin");
    EXPECT_TRUE(fileExists(dir / "aearqtemp.bin"));
  }
  // Each lock object is destroyed at the end of its pass, deleting the file. So the second
  // spelling can take the same file, and nothing is left.
  EXPECT_FALSE(fileExists(dir / "aearqtemp.bin"));
}

TEST(ManualLock, SecondObjectIsRefusedAtOnceThenSucceedsAfterTheFirstGoes) {
  ScratchFolder dir;
  auto first = std::make_unique<util_global::ManualLock>(dir.path());
  ASSERT_TRUE(first->fTravaManual("arqtemp"));
  util_global::ManualLock second(dir.path());
  EXPECT_FALSE(second.fTravaManual("arqtemp"));
  // lastStatus tells why the last fTravaManual failed.
  EXPECT_EQ(second.lastStatus(), LockFile::Status::Busy);
  // Destroying the holding object releases the lock and deletes its file.
  first.reset();
  EXPECT_FALSE(fileExists(dir / "aearqtemp.bin"));
  EXPECT_TRUE(second.fTravaManual("arqtemp"));
}

TEST(ManualLock, DestroyingAnObjectThatNeverHeldTheLockLeavesTheHoldersFile) {
  ScratchFolder dir;
  ChildProcess holder({"hold", dir.path(), "arqtemp"});
  ASSERT_EQ(holder.readLine(), "held");
  {
    util_global::ManualLock loser(dir.path());
    EXPECT_FALSE(loser.fTravaManual("arqtemp"));
  }
  // An object that lost the race must not delete the holder's file when it is destroyed.
  EXPECT_TRUE(fileExists(dir / "aearqtemp.bin"));
  util_global::ManualLock again(dir.path());
  EXPECT_FALSE(again.fTravaManual("arqtemp"));  // still the holder's
  holder.closeStdin();
  holder.wait();
}

TEST(ManualLock, DestroyingAnObjectDeletesALeftoverOfItsLastName) {
  ScratchFolder dir;
  auto blocker = std::make_unique<util_global::ManualLock>(dir.path());
  ASSERT_TRUE(blocker->fTravaManual("x"));
  auto loser = std::make_unique<util_global::ManualLock>(dir.path());
  EXPECT_FALSE(loser->fTravaManual("x"));
  blocker.reset();
  testcommon::writeFile(dir / "aex.bin", "");  // a leftover nobody holds
  // The loser's last name was "x". Destroying it deletes an unheld aex.bin even though it never
  // held it.
  loser.reset();
  EXPECT_FALSE(fileExists(dir / "aex.bin"));
}

TEST(ManualLock, EmptyNameOrMissingFolderIsRefused) {
  ScratchFolder dir;
  util_global::ManualLock lock(dir.path());
  // An empty name is refused.
  EXPECT_FALSE(lock.fTravaManual(""));
  util_global::ManualLock missing(dir / "nao-existe");
  EXPECT_FALSE(missing.fTravaManual("arqtemp"));
  // A missing folder reports Failed, not Busy.
  EXPECT_EQ(missing.lastStatus(), LockFile::Status::Failed);
}

TEST(ManualLock, TakingASecondNameReleasesTheFirst) {
  ScratchFolder dir;
  util_global::ManualLock lock(dir.path());
  ASSERT_TRUE(lock.fTravaManual("a"));
  ASSERT_TRUE(lock.fTravaManual("b"));
  // Taking "b" released "a": its file is gone and another object can take it.
  EXPECT_FALSE(fileExists(dir / "aea.bin"));
  util_global::ManualLock other(dir.path());
  EXPECT_TRUE(other.fTravaManual("a"));
}

}  // namespace
}  // namespace zuzudid::support
