#pragma once
// Room for bytes about to be written over (an inflated entry, a piece read from a file): an
// anonymous mapping, never filled with zeros by us, whose pages are all entered in one system
// call instead of one fault per page when they are all about to be written, and which goes
// back to the system when the object goes.
// Blocks of a call's size go back at once anyway (see datasnap/memory_policy.h); this only
// makes taking them cheaper.
#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <utility>

namespace zuzudid::support {

class FreshPages {
 public:
  FreshPages() = default;
  // What the pages are taken for: written whole at once, or only up to a length not known yet
  // (room for a result of at most size bytes), where pages are better entered as they are
  // written.
  enum class Use { WrittenWhole, Room };
  // size bytes (none for 0); throws std::bad_alloc when the system refuses the mapping.
  explicit FreshPages(std::size_t size, Use use = Use::WrittenWhole) : size_(size) {
    if (size == 0) return;
    void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) {
      size_ = 0;
      throw std::bad_alloc();
    }
    data_ = static_cast<unsigned char*>(at);
    // Huge pages where the system grants them, then every page entered at once; a kernel
    // without either just faults the pages in as they are written.
    if (size >= kHugePage) (void)::madvise(at, size, MADV_HUGEPAGE);
    if (use == Use::WrittenWhole) (void)::madvise(at, size, MADV_POPULATE_WRITE);
  }
  FreshPages(FreshPages&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  FreshPages& operator=(FreshPages&& other) noexcept {
    if (this != &other) {
      release();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  FreshPages(const FreshPages&) = delete;
  FreshPages& operator=(const FreshPages&) = delete;
  ~FreshPages() { release(); }

  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  static constexpr std::size_t kHugePage = 2u << 20;

  void release() {
    if (data_ != nullptr) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zuzudid::support
