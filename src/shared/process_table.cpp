/*
 * Each process is read afresh from its /proc/<pid> folder. numericEntries finds the pid folders,
 * readStat parses the stat file for state and parent, and processName picks a name from the exe
 * link, the first argument or comm. readProcess joins these and drops ended processes;
 * listProcesses applies it to every pid found. commandLineOf rebuilds one text through
 * quoteArgument.
 */
#include "shared/process_table.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "support/atomic_file.h"

namespace zuzudid::proc {

namespace {

// A missing or unreadable file, as for a process that has just ended, reads as empty text.
std::string readAll(const std::string& path) { return support::readWholeFile(path).value_or(std::string()); }

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// State and parent from /proc/<pid>/stat; the name in parentheses may hold anything, so the
// fields are read after its last ")".
bool readStat(pid_t pid, char& state, pid_t& parent, std::string& comm) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  parent = static_cast<pid_t>(ppid);
  return true;
}

std::string processName(pid_t pid, const std::string& comm) {
  const std::string base = "/proc/" + std::to_string(pid);
  char buf[4096];
  const ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  // A link that cannot be read, as for a kernel thread or when access is denied, falls back to the
  // command line and then to comm.
  if (n > 0) {
    std::string target(buf, static_cast<std::size_t>(n));
    const std::string deleted = " (deleted)";
    // The kernel appends " (deleted)" to the target of an executable removed while it runs;
    // cutting it keeps the file's own name.
    if (target.size() > deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
      target.erase(target.size() - deleted.size());
    return baseName(target);
  }
  const std::string cmdline = readAll(base + "/cmdline");
  // Only the first NUL-terminated argument counts: "/usr/bin/python3\0app.py\0" gives "python3".
  const std::string first = cmdline.substr(0, cmdline.find('\0'));
  if (!first.empty()) return baseName(first);
  return comm;
}

std::vector<pid_t> numericEntries(const std::string& folder) {
  std::vector<pid_t> ids;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return ids;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long v = std::strtol(e->d_name, &end, 10);
    // Only names made wholly of digits and above zero are kept, so ".", ".." and "self" are
    // skipped.
    if (end != e->d_name && *end == '\0' && v > 0) ids.push_back(static_cast<pid_t>(v));
  }
  ::closedir(dir);
  return ids;
}

std::string quoteArgument(const std::string& arg) {
  // An empty argument is quoted as "" so that it is not lost between blanks.
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    // Backslashes are held back, since how many are written depends on what follows them.
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote each held backslash is doubled and one more escapes the quote: a\"b becomes
    // "a\\\"b".
    if (c == '"')
      out.append(backslashes * 2 + 1, '\\');
    else
      out.append(backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace

std::optional<ProcessEntry> readProcess(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  std::string comm;
  if (!readStat(pid, state, parent, comm) || state == 'Z' || state == 'X') return std::nullopt;
  return ProcessEntry{pid, parent, processName(pid, comm)};
}

std::vector<ProcessEntry> listProcesses() {
  std::vector<ProcessEntry> list;
  for (pid_t pid : numericEntries("/proc"))
    if (auto e = readProcess(pid)) list.push_back(std::move(*e));
  return list;
}

std::vector<pid_t> threadsOf(pid_t pid) { return numericEntries("/proc/" + std::to_string(pid) + "/task"); }

std::string commandLineOf(pid_t pid) {
  const std::string raw = readAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::string out;
  std::size_t start = 0;
  // Each argument ends with a NUL, and the search resumes past it, so the final terminator adds no
  // empty argument: "ls\0-l\0" gives "ls -l".
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (!out.empty()) out += ' ';
    out += quoteArgument(raw.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool isRunning(pid_t pid) {
  char state = 0;
  pid_t parent = 0;
  std::string comm;
  return pid > 0 && readStat(pid, state, parent, comm) && state != 'Z' && state != 'X';
}

bool runsAs64Bit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/exe", std::ios::binary);
  unsigned char head[5] = {};
  if (!in || !in.read(reinterpret_cast<char*>(head), sizeof head))
    throw std::system_error(errno ? errno : ESRCH, std::generic_category(),
                            "process " + std::to_string(pid) + ": executable unreadable");
  // Bytes 0 to 3 are the ELF magic and byte 4 the class, 2 meaning 64-bit; any other file reads as
  // false.
  return head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F' && head[4] == 2;
}

}  // namespace zuzudid::proc
