#pragma once
// A shared library loaded with dlopen: released (dlclose) when the owner goes, unless released
// first. Whoever includes it links ${CMAKE_DL_LIBS}.
#include <dlfcn.h>

#include <utility>

namespace zuzudid::support {

class LoadedLibrary {
 public:
  LoadedLibrary() = default;
  explicit LoadedLibrary(void* handle) : handle_(handle) {}
  LoadedLibrary(LoadedLibrary&& other) noexcept : handle_(other.release()) {}
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary() { reset(); }

  void* get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  // Keeps the library loaded for good (or for whoever takes the handle).
  void* release() { return std::exchange(handle_, nullptr); }
  void reset(void* handle = nullptr) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = handle;
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace zuzudid::support
