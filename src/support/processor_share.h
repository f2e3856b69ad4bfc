#pragma once
// Processors and work that only keeps them busy.
#include <condition_variable>
#include <mutex>

namespace zuzudid::support {

// The processors this process may run on (its affinity), at least 1.
int availableProcessors();

// Turns at work that needs nothing but a processor (deflating, Base64, hashing). Running more
// of it at once than there are processors makes every piece slower, holds each call's buffers
// longer and gains nothing: beyond the slots, calls wait their turn, first come first served.
class ProcessorShare {
 public:
  explicit ProcessorShare(int slots);
  ProcessorShare(const ProcessorShare&) = delete;
  ProcessorShare& operator=(const ProcessorShare&) = delete;

  class Turn {
   public:
    explicit Turn(ProcessorShare& share);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    ProcessorShare& share_;
  };

  int slots() const { return slots_; }
  // Callers waiting for their turn now.
  int waiting();

 private:
  const int slots_;
  std::mutex lock_;
  std::condition_variable turnFree_;
  unsigned long long nextTicket_ = 0;  // handed to each caller in order of arrival
  unsigned long long serving_ = 0;     // tickets below this one have had their turn
  int working_ = 0;
};

// The process's share: one slot per available processor.
ProcessorShare& processorBoundWork();

}  // namespace zuzudid::support
