/*
 * Fixes the allocator's mapping threshold at 256 KiB once per process, unless the environment
 * already sets one.
 */
#include "datasnap/memory_policy.h"

#include <malloc.h>

#include <cstdlib>
#include <mutex>

namespace zuzudid::datasnap {

void keepLargeBlocksOutOfThePools() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return;
    (void)::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  });
}

}  // namespace zuzudid::datasnap
