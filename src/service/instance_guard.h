#pragma once
// Machine-wide single-instance guard: an abstract UNIX socket bound under a fixed name.
// The kernel frees the name when the process dies, so a crash never leaves a stale guard.
#include <optional>
#include <string>
#include <utility>

#include "support/file_descriptor.h"

namespace zuzudid::service {

class InstanceGuard {
 public:
  // Binds the name. Returns an empty optional when another process already holds it.
  // Throws std::system_error when the socket cannot be made at all.
  static std::optional<InstanceGuard> acquire(const std::string& name);

  InstanceGuard(InstanceGuard&& other) noexcept = default;
  InstanceGuard& operator=(InstanceGuard&& other) noexcept = default;

 private:
  explicit InstanceGuard(support::FileDescriptor fd) : fd_(std::move(fd)) {}
  support::FileDescriptor fd_;
};

}  // namespace zuzudid::service
