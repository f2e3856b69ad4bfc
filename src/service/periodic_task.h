#pragma once
// A small timer thread: runs a task every interval until it is destroyed. Destruction wakes the
// thread at once and waits for a task that is running to finish.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zuzudid::service {

class PeriodicTask {
 public:
  // The first run comes one interval after construction. The task must not throw (what it
  // throws is dropped).
  PeriodicTask(std::chrono::milliseconds interval, std::function<void()> task);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

 private:
  void run();

  std::chrono::milliseconds interval_;
  std::function<void()> task_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;  // last: starts once everything above is ready
};

}  // namespace zuzudid::service
