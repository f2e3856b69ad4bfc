#pragma once
// Machine-wide single-instance guard: an abstract UNIX socket bound under a fixed name.
// The kernel frees the name when the process dies, so a crash never leaves a stale guard.
#include <optional>
#include <string>

namespace zuzudid::service {

class InstanceGuard {
 public:
  // Binds the name. Returns an empty optional when another process already holds it.
  // Throws std::system_error when the socket cannot be made at all.
  static std::optional<InstanceGuard> acquire(const std::string& name);

  InstanceGuard(InstanceGuard&& other) noexcept;
  InstanceGuard& operator=(InstanceGuard&& other) noexcept;
  InstanceGuard(const InstanceGuard&) = delete;
  InstanceGuard& operator=(const InstanceGuard&) = delete;
  ~InstanceGuard();

 private:
  explicit InstanceGuard(int fd) : fd_(fd) {}
  int fd_ = -1;
};

} // namespace zuzudid::service
