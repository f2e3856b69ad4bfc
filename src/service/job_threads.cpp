/*
 * A pool of threads takes posted jobs from one shared queue under one mutex and starts them first
 * in, first out. The destructor sets stopping_, wakes every thread and joins them all.
 */
#include "service/job_threads.h"

#include <algorithm>

namespace zuzudid::service {

JobThreads::JobThreads(unsigned count) {
  // A count of zero still gives one thread.
  for (unsigned i = 0; i < std::max(count, 1u); ++i) threads_.emplace_back([this] { run(); });
}

JobThreads::~JobThreads() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void JobThreads::post(std::function<void()> job) {
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  ready_.notify_one();
}

void JobThreads::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // While jobs remain, a stopping thread keeps taking them, so posted jobs still run.
      if (jobs_.empty()) return;  // stopping, and nothing left
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs with the lock released, so other threads can post or take jobs meanwhile.
    job();
  }
}

}  // namespace zuzudid::service
