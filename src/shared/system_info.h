#pragma once
// Facts about the machine, read from Linux where Windows programs ask the system: primary IPv4
// address, machine id, mount points. Host and user names are support/temp_names.h.
#include <filesystem>
#include <string>
#include <vector>

namespace zuzudid::sysinfo {

// The primary local IPv4 address: the source address the kernel picks for the default route,
// else the first IPv4 address of an interface that is up and not loopback; empty when none.
std::string primaryIPv4();
// /etc/machine-id (or /var/lib/dbus/machine-id) in the GUID form
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"; empty when unreadable or malformed.
std::string machineGuid(const std::filesystem::path& machineIdFile = "/etc/machine-id");
// Mount points of real file systems (device-backed, network, or the root), in mount order,
// without repeats. mountsFile is /proc/self/mounts in production.
std::vector<std::string> mountPoints(const std::filesystem::path& mountsFile = "/proc/self/mounts");
// True when the processor reports the no-execute bit, which the kernel then always enforces.
bool noExecuteAlwaysOn(const std::filesystem::path& cpuinfoFile = "/proc/cpuinfo");

}  // namespace zuzudid::sysinfo

namespace zuzudid::sysinfo {
// True when some process holds the machine-wide guard of that name: an abstract UNIX socket
// bound under it (as the family's programs hold theirs). unixTable is /proc/net/unix.
bool guardHeld(const std::string& name, const std::filesystem::path& unixTable = "/proc/net/unix");
}  // namespace zuzudid::sysinfo
