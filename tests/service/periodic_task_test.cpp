// The timer thread behind the hourly sweep: it runs its task again and again, and its owner
// stops it at once, however long the interval.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "service/periodic_task.h"

using namespace zuzudid::service;

TEST(PeriodicTask, RunsRepeatedlyAndAFailingRunDoesNotEndIt) {
  std::mutex mutex;
  std::condition_variable changed;
  int runs = 0;
  {
    PeriodicTask task(std::chrono::milliseconds(1), [&] {
      std::lock_guard<std::mutex> lock(mutex);
      ++runs;
      changed.notify_all();
      if (runs == 2) throw std::runtime_error("a failing run does not end the timer");
    });
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::minutes(1), [&] { return runs >= 5; })) << runs << " runs";
  }
}

TEST(PeriodicTask, StopsWithoutWaitingForTheNextRun) {
  std::atomic<int> runs{0};
  {
    PeriodicTask hourly(std::chrono::hours(1), [&] { ++runs; });
  }
  // Reaching this line at all is the point: the destructor did not wait an hour.
  EXPECT_EQ(runs.load(), 0);
}
