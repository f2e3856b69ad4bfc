#pragma once
// Every open connection holds a descriptor: the bound on open connections must fit in the
// process's descriptor limit, beside what calls open (documents, keys, modules, logs).
#include <cstdint>
#include <string>

namespace zuzudid::datasnap {

struct ConnectionRoom {
  unsigned connections = 0;           // the bound to use: wanted, or what the limit leaves room for
  std::uint64_t descriptorLimit = 0;  // the soft limit after raising it
  bool clamped = false;               // connections < wanted
  std::string raiseError;             // why the soft limit could not be raised ("" when it was)
};

// Raises the soft RLIMIT_NOFILE to the hard limit, then gives `wanted`, or fewer when the limit
// leaves no room for them beside `reserved` descriptors for everything else (at least 1).
ConnectionRoom roomForConnections(unsigned wanted, unsigned reserved);

}  // namespace zuzudid::datasnap
