#pragma once
// Running processes, read from /proc. A process's name is the file name of its executable
// (the /proc/<pid>/exe link), else of its first argument, else its kernel name (comm).
// Processes that have ended but were not reaped yet (zombies) are not listed.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zuzudid::proc {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string name;
};

std::vector<ProcessEntry> listProcesses();
std::optional<ProcessEntry> readProcess(pid_t pid);

// Identifiers of the process's threads (/proc/<pid>/task); empty when it is gone.
std::vector<pid_t> threadsOf(pid_t pid);

// The command line: arguments joined by blanks, an argument with blanks or double quotes in
// double quotes with its inner quotes escaped as Windows command lines escape them;
// empty when unreadable.
std::string commandLineOf(pid_t pid);

// True while the process exists and has not ended (not a zombie).
bool isRunning(pid_t pid);

// The ELF class of the process's executable: true for 64 bits. Throws std::system_error when
// the executable cannot be read.
bool runsAs64Bit(pid_t pid);

}  // namespace zuzudid::proc
