#pragma once
// How the process hands memory back. A call moves documents of megabytes; left to itself the
// allocator raises its threshold for mapping blocks after the first large one is freed and then
// keeps such blocks in per-thread pools, so that every worker thread goes on holding a
// document's worth after its call. Fixing the threshold maps every large block on its own and
// gives it back when it is freed: the server returns to its idle size after each call, and
// concurrent calls cost what they use at the moment.
namespace zuzudid::datasnap {

// Sets the policy once per process (later calls do nothing). Blocks of 256 KiB and more are
// mapped on their own; a MALLOC_MMAP_THRESHOLD_ in the environment still wins.
void keepLargeBlocksOutOfThePools();

}  // namespace zuzudid::datasnap
