/*
 * Works out how many connections fit under the process's open-file limit. It reads RLIMIT_NOFILE,
 * tries to raise the soft limit toward the hard one, and returns the bound along with any error
 * from reading or raising the limit.
 */
#include "datasnap/descriptor_limit.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace zuzudid::datasnap {

ConnectionRoom roomForConnections(unsigned wanted, unsigned reserved) {
  ConnectionRoom room;
  rlimit limit{};
  // If the limit cannot be read, the wanted count is returned unchanged, with descriptorLimit left
  // at 0 and clamped false.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    room.raiseError = "getrlimit(RLIMIT_NOFILE): " + std::generic_category().message(errno);
    room.connections = wanted;
    return room;
  }
  // The soft limit is raised only when it is finite and below the hard limit, or when the hard
  // limit is unlimited.
  if (limit.rlim_cur != RLIM_INFINITY && (limit.rlim_max == RLIM_INFINITY || limit.rlim_cur < limit.rlim_max)) {
    rlimit raised = limit;
    // An unlimited hard limit still has the kernel's own ceiling (fs.nr_open, 1 Mi by default).
    raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? rlim_t{1} << 20 : limit.rlim_max;
    // With an unlimited hard limit and a soft limit already above 1 Mi, this check keeps the soft
    // limit from being lowered.
    if (raised.rlim_cur > limit.rlim_cur) {
      if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
        limit = raised;
      else
        room.raiseError = "setrlimit(RLIMIT_NOFILE): " + std::generic_category().message(errno);
    }
  }
  room.descriptorLimit = limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(limit.rlim_cur);
  // Example: with a limit of 1024 and 64 reserved, 960 are usable, so a wanted 2000 becomes 960
  // and clamped is set. If reserved reaches the limit, usable falls to 1.
  const std::uint64_t usable = room.descriptorLimit > reserved ? room.descriptorLimit - reserved : 1;
  room.connections = static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(wanted, usable)));
  room.clamped = room.connections < wanted;
  return room;
}

}  // namespace zuzudid::datasnap
