#pragma once
// A C library object owned through the library's own release function: std::unique_ptr with a
// deleter that calls Free. OpenSSL objects have their own aliases (support/openssl_ptr.h).
#include <memory>

namespace zuzudid::support {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

template <class T, auto Free>
using OwnedPtr = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace zuzudid::support
