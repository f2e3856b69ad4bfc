/*
 * Checks the slot counter that caps how many threads hold a Turn at the same time. The first test
 * has 8 threads take 20 turns each on 2 slots and tracks the highest number at work at once. The
 * second holds the only slot and lines up 4 waiters, then checks they enter in the order they
 * arrived. The third checks the slot counts: one per available processor for processor-bound work,
 * and never fewer than one.
 */
#include "support/processor_share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace zuzudid::support {
namespace {

using namespace std::chrono_literals;

TEST(ProcessorShare, NoMoreAtWorkThanSlots) {
  ProcessorShare share(2);
  std::atomic<int> working{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        const ProcessorShare::Turn turn(share);
        const int now = ++working;
        int seen = most.load();
        // Raises most to now only while now is larger. On failure compare_exchange_weak reloads
        // seen, so the loop ends once this thread stores its count or another thread has already
        // stored one as large.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        // Holding the slot briefly lets the other threads pile up behind it, so two turns really
        // overlap and the peak reaches 2 rather than staying at 1 by chance.
        std::this_thread::sleep_for(100us);
        --working;
      }
    });
  for (auto& t : threads) t.join();
  // A peak of exactly 2 shows both that the cap held and that both slots were used together.
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(working.load(), 0);
}

TEST(ProcessorShare, WaitersTakeTheirTurnInOrderOfArrival) {
  ProcessorShare share(1);
  std::optional<ProcessorShare::Turn> held;
  // The optional holds the only slot from the start, and reset() gives it up at a chosen moment.
  held.emplace(share);
  std::mutex lock;
  std::vector<int> order;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      const ProcessorShare::Turn turn(share);
      // The guard is declared after the turn, so it is destroyed first: the index is recorded
      // before the slot passes to the next waiter.
      const std::lock_guard<std::mutex> guard(lock);
      order.push_back(i);
    });
    // The next waiter arrives only once this one waits (the only slot stays held).
    while (share.waiting() < i + 1) std::this_thread::sleep_for(1ms);
  }
  // Letting go of the held turn lets waiter 0 in. Each later waiter enters only as the previous
  // turn is destroyed at the end of its lambda.
  held.reset();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

TEST(ProcessorShare, HasASlotPerProcessorAtLeastOne) {
  EXPECT_GE(availableProcessors(), 1);
  EXPECT_EQ(processorBoundWork().slots(), availableProcessors());
  // A request for zero slots is raised to one.
  EXPECT_EQ(ProcessorShare(0).slots(), 1);
}

}  // namespace
}  // namespace zuzudid::support
