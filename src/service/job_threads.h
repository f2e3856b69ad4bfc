#pragma once
// Threads that run posted jobs in the order they came, for the HTTP listeners: the loop thread
// hands work over and never waits for it. Destroying the object lets the jobs already posted
// run, then ends the threads.
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zuzudid::service {

class JobThreads {
 public:
  explicit JobThreads(unsigned count);
  ~JobThreads();
  JobThreads(const JobThreads&) = delete;
  JobThreads& operator=(const JobThreads&) = delete;

  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // last: they start once the rest is there
};

}  // namespace zuzudid::service
