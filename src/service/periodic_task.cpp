#include "service/periodic_task.h"

namespace zuzudid::service {

PeriodicTask::PeriodicTask(std::chrono::milliseconds interval, std::function<void()> task)
    : interval_(interval), task_(std::move(task)), thread_([this] { run(); }) {}

PeriodicTask::~PeriodicTask() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void PeriodicTask::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  // Steady time: a change of the wall clock neither skips nor repeats a run.
  auto next = std::chrono::steady_clock::now() + interval_;
  while (!wake_.wait_until(lock, next, [this] { return stopping_; })) {
    lock.unlock();
    try {
      task_();
    } catch (...) {
    }
    lock.lock();
    next = std::chrono::steady_clock::now() + interval_;
  }
}

}  // namespace zuzudid::service
