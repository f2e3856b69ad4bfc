/*
 * Limits processor-bound work to a fixed number of slots, served in order of arrival. Each Turn
 * takes a ticket under the mutex and sleeps until its ticket is served and a slot is free; its
 * destructor frees the slot and wakes the waiters.
 */
#include "support/processor_share.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace zuzudid::support {

int availableProcessors() {
  static const int count = [] {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }();
  return count;
}

ProcessorShare::ProcessorShare(int slots) : slots_(std::max(1, slots)) {}

ProcessorShare::Turn::Turn(ProcessorShare& share) : share_(share) {
  std::unique_lock<std::mutex> guard(share_.lock_);
  const unsigned long long ticket = share_.nextTicket_++;
  // The ticket keeps first-come order and the slot count caps the work. With 2 slots and tickets
  // 0, 1 and 2, ticket 2 waits until one of the first two ends.
  share_.turnFree_.wait(guard, [&] { return ticket == share_.serving_ && share_.working_ < share_.slots_; });
  ++share_.serving_;
  ++share_.working_;
  // The next in line may find a slot free too.
  share_.turnFree_.notify_all();
}

ProcessorShare::Turn::~Turn() {
  {
    const std::lock_guard<std::mutex> guard(share_.lock_);
    --share_.working_;
  }
  share_.turnFree_.notify_all();
}

int ProcessorShare::waiting() {
  const std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(nextTicket_ - serving_);
}

ProcessorShare& processorBoundWork() {
  static ProcessorShare share(availableProcessors());
  return share;
}

}  // namespace zuzudid::support
