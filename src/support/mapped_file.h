#pragma once
// A whole regular file mapped read-only, its pages entered at once (MAP_POPULATE): the bytes
// are read where the page cache holds them, with no copy onto the heap and no page fault per
// page. Only for files that nobody shortens while they are mapped (the server's own
// temporaries): reading past a cut end would stop the process.
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <span>
#include <utility>

namespace zuzudid::support {

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  MappedFile& operator=(MappedFile&& other) noexcept {
    if (this != &other) {
      unmap();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() { unmap(); }

  // The file open for reading on fd (which may be closed afterwards: the mapping stays). An
  // empty file, one that is not a regular file, or a mapping the system refuses gives an empty
  // object, with errno saying why (0 for an empty or irregular file).
  static MappedFile of(int fd) {
    MappedFile mapped;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return mapped;
    if (!S_ISREG(st.st_mode) || st.st_size <= 0) {
      errno = 0;
      return mapped;
    }
    const auto size = static_cast<std::size_t>(st.st_size);
    void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (at == MAP_FAILED) return mapped;
    mapped.data_ = static_cast<const unsigned char*>(at);
    mapped.size_ = size;
    return mapped;
  }

  explicit operator bool() const { return data_ != nullptr; }
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const unsigned char> bytes() const { return {data_, size_}; }

 private:
  void unmap() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
  }

  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace zuzudid::support
