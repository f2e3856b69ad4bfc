#include "support/secret_memory.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include <algorithm>
#include <new>

namespace zuzudid::support {

void wipeBytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

// Room for a value that arrives part by part without announcing its length. Once it passes
// 64 KiB (more than one part) it is a document: room for the largest accepted value is taken at
// once. Only the pages written cost memory (a block that large is mapped, and pages come in as
// they are written, 2 MiB at a time where huge pages are allowed), and the value never moves,
// so it is never held twice nor copied from buffer to growing buffer while it grows.
void reserveForValue(std::string& value, std::size_t needed, std::uint64_t keepLimit) {
  if (needed <= value.capacity()) return;
  constexpr std::size_t kDocument = 64u << 10;
  constexpr std::uint64_t kLargestRoom = 1ull << 30;
  if (needed > kDocument) {
    const auto room = static_cast<std::size_t>(std::min(keepLimit, kLargestRoom));
    if (room > value.capacity() && room >= needed) {
      try {
        reserveWiped(value, room);
        return;
      } catch (const std::bad_alloc&) {
        // No address space for it: grow step by step instead.
      }
    }
  }
  reserveWiped(value, needed);
}

void adviseHugePages(void* data, std::size_t size) {
  // Only large blocks are mapped on their own; smaller ones share pages with other data.
  constexpr std::uintptr_t kHuge = 2u << 20;
  if (size < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

// Wipes the pages of [data, data + size) that were ever written. A large block is mapped on
// its own and its pages come into memory when first written: writing zeros to the others would
// only make the process take memory the value never used. Small ranges are wiped whole.
void wipeWrittenPages(char* data, std::size_t size) {
  const auto pageSize = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (size < (1u << 20) || pageSize == 0) return wipeBytes(data, size);
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (start + pageSize - 1) & ~(pageSize - 1);
  const std::uintptr_t last = (start + size) & ~(pageSize - 1);
  wipeBytes(data, first - start);
  wipeBytes(reinterpret_cast<void*>(last), start + size - last);
  unsigned char resident[4096];
  for (std::uintptr_t at = first; at < last;) {
    const std::size_t pages = std::min<std::size_t>(sizeof resident, (last - at) / pageSize);
    if (::mincore(reinterpret_cast<void*>(at), pages * pageSize, resident) != 0) {
      wipeBytes(reinterpret_cast<void*>(at), last - at);  // cannot tell: wipe the rest
      return;
    }
    for (std::size_t i = 0; i < pages;) {
      if (!(resident[i] & 1)) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < pages && (resident[j] & 1)) ++j;
      wipeBytes(reinterpret_cast<void*>(at + i * pageSize), (j - i) * pageSize);
      i = j;
    }
    at += pages * pageSize;
  }
}

}  // namespace

void wipe(std::string& s) {
  wipeBytes(s.data(), s.size());
  // The bytes past size() may hold an older, longer content of the same buffer.
  wipeWrittenPages(s.data() + s.size(), s.capacity() - s.size());
  s.clear();
}

WipedStrings::~WipedStrings() {
  for (std::string& s : strings_) wipe(s);
}

void reserveWiped(std::string& s, std::size_t capacity) {
  if (capacity <= s.capacity()) return;
  std::string grown;
  grown.reserve(std::max(capacity, s.capacity() * 2));
  adviseHugePages(grown.data(), grown.capacity());
  grown.append(s);
  wipe(s);
  s.swap(grown);
}

}  // namespace zuzudid::support
