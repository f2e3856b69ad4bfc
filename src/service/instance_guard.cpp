/*
 * Claims a machine-wide name in the abstract UNIX socket namespace, so that a second process
 * asking for the same name learns that one already runs. The bound socket lives in the returned
 * guard and holds the name as long as the guard lives.
 */
#include "service/instance_guard.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace zuzudid::service {

std::optional<InstanceGuard> InstanceGuard::acquire(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract namespace: leading NUL, no file on disk.
  if (name.empty() || name.size() + 1 > sizeof(addr.sun_path))
    throw std::invalid_argument("instance name must have 1 to 107 bytes");
  // sun_path[0] stays zero from the value-initialised addr, which puts the name in the abstract
  // namespace.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  // The length covers the leading NUL and the name bytes only, with no trailing NUL.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  support::FileDescriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    // The name is already bound, so another process holds the guard.
    if (err == EADDRINUSE) return std::nullopt;
    throw std::system_error(err, std::generic_category(), "bind instance guard");
  }
  return InstanceGuard(std::move(fd));
}

}  // namespace zuzudid::service
