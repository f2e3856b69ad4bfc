/*
 * Reads facts about the machine from Linux sources. The primary IPv4 address comes from asking the
 * kernel which source address a route would use, with the interface list as a fallback. The
 * machine id, mount table, processor flags and UNIX socket table are read from files whose paths
 * are parameters, so callers can pass prepared copies. The functions share no state, and a missing
 * or unreadable source gives an empty or false result.
 */
#include "shared/system_info.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "support/file_descriptor.h"
#include "text/text.h"

namespace zuzudid::sysinfo {

namespace {

// Only a backslash followed by three digits is an escape, read as octal: "\040" gives 0*64 + 4*8 +
// 0 = 32, a blank. The check i + 3 < s.size() makes sure all three digits exist, so a backslash
// near the end is copied as it stands.
std::string unescapeMountField(const std::string& s) {
  // /proc/self/mounts writes blanks, tabs, newlines and backslashes as octal escapes.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      // Skips the three digits just consumed; the loop's own increment then moves past the
      // backslash position.
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A listed type is dropped from the mount list unless its target is the root, which mountPoints
// keeps whatever its type.
bool isPseudoFileSystem(const std::string& type) {
  static const std::set<std::string> kPseudo = {"proc",     "sysfs",   "devtmpfs",    "devpts",          "tmpfs",
                                                "cgroup",   "cgroup2", "securityfs",  "pstore",          "debugfs",
                                                "tracefs",  "mqueue",  "hugetlbfs",   "configfs",        "fusectl",
                                                "bpf",      "autofs",  "binfmt_misc", "rpc_pipefs",      "nsfs",
                                                "efivarfs", "ramfs",   "selinuxfs",   "fuse.gvfsd-fuse", "fuse.portal"};
  return kPseudo.count(type) != 0;
}

std::string routeSourceIPv4() {
  // Connecting a UDP socket sends nothing; it only makes the kernel choose a route and with it
  // the local source address.
  const support::FileDescriptor socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const int fd = socket.get();
  // Without a socket there is no route query, and the empty result sends primaryIPv4 to its
  // interface fallback.
  if (fd < 0) return {};
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(53);
  ::inet_pton(AF_INET, "192.0.2.1", &dst.sin_addr);  // documentation range: never contacted
  std::string result;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_addr.s_addr != htonl(INADDR_ANY)) {
      char buf[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) result = buf;
    }
  }
  return result;
}

}  // namespace

std::string primaryIPv4() {
  std::string viaRoute = routeSourceIPv4();
  // A non-empty route answer wins; the interface list is read only when no route gives a source
  // address.
  if (!viaRoute.empty()) return viaRoute;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string result;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    // Interfaces that are down or loopback are skipped, so the first remaining IPv4 entry in
    // getifaddrs order is taken.
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, buf, sizeof buf)) {
      result = buf;
      break;
    }
  }
  ::freeifaddrs(list);
  return result;
}

std::string machineGuid(const std::filesystem::path& machineIdFile) {
  std::ifstream in(machineIdFile);
  std::string id;
  // Reads the first whitespace-separated token. The dbus copy is tried only when the default path
  // was asked for and gave no token; a custom path that fails does not fall back.
  if (!(in >> id) && machineIdFile == "/etc/machine-id") {
    std::ifstream dbus("/var/lib/dbus/machine-id");
    dbus >> id;
  }
  // Exactly 32 hex characters are required; they are lower-cased and cut 8-4-4-4-12, giving 36
  // characters with the four hyphens.
  if (id.size() != 32 ||
      !std::all_of(id.begin(), id.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
    return {};
  id = text::asciiLower(id);
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-" +
         id.substr(20);
}

std::vector<std::string> mountPoints(const std::filesystem::path& mountsFile) {
  std::ifstream in(mountsFile);
  std::vector<std::string> result;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string source, target, type;
    // Lines with fewer than three fields are skipped; the target is split on raw whitespace first
    // and unescaped only afterwards, so an escaped blank stays inside one field.
    if (!(fields >> source >> target >> type)) continue;
    target = unescapeMountField(target);
    const bool real = target == "/" || !isPseudoFileSystem(type);
    // The linear search keeps the first occurrence of a target mounted more than once, preserving
    // mount order.
    if (real && std::find(result.begin(), result.end(), target) == result.end()) result.push_back(target);
  }
  return result;
}

bool noExecuteAlwaysOn(const std::filesystem::path& cpuinfoFile) {
  std::ifstream in(cpuinfoFile);
  std::string line;
  while (std::getline(in, line)) {
    // Only lines that start with "flags" count. The first such line decides and the function
    // returns at once, so only the first processor's flags are read.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream words(line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
    std::string w;
    while (words >> w)
      if (w == "nx") return true;
    return false;
  }
  return false;
}

}  // namespace zuzudid::sysinfo

namespace zuzudid::sysinfo {

bool guardHeld(const std::string& name, const std::filesystem::path& unixTable) {
  std::ifstream in(unixTable);
  std::string line;
  const std::string wanted = "@" + name;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(line);
    std::string f[7], path;
    for (auto& x : f) fields >> x;
    // Lines with fewer than seven columns fail the extraction and are skipped. The rest of the
    // line after the seventh column is the path, which is empty for unnamed sockets and so never
    // matches.
    if (!fields) continue;
    std::getline(fields, path);
    path.erase(0, path.find_first_not_of(' '));
    // Abstract socket names appear in the table with a leading "@", which is why wanted was built
    // with that prefix.
    if (path == wanted) return true;
  }
  return false;
}

}  // namespace zuzudid::sysinfo
