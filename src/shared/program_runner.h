#pragma once
// Starting programs. A program is started from an argument vector with posix_spawn, never
// through a shell: a command line given as one text is first cut into arguments by the
// Windows rules (blanks separate, double quotes group, backslashes escape quotes), the form in
// which the family's programs write their command lines. Children run in their own session and
// inherit no descriptor beyond standard input, output and error.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/file_descriptor.h"

namespace zuzudid::proc {

// CommandLineToArgvW's rules.
std::vector<std::string> splitCommandLine(std::string_view commandLine);

// A started child. Owns a pidfd (the process "handle"); a child nobody waited for is reaped
// in the background when the object goes, so no zombie stays behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int pidfd);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  bool valid() const { return pid_ > 0; }
  // Waits for the end; the exit status (128 + signal for a killed child). Idempotent.
  int wait();
  // The exit status when it has ended, nullopt while it runs.
  std::optional<int> exitCodeIfEnded();

 private:
  void release() noexcept;
  pid_t pid_ = 0;
  support::FileDescriptor pidfd_;
  std::optional<int> status_;
};

struct SpawnOptions {
  std::optional<std::filesystem::path> workingFolder;
  // Standard output and error go to this descriptor (a pipe's writing end) when set.
  int outputFd = -1;
  // Standard input from /dev/null.
  bool nullInput = true;
};

// Starts argv[0] (searched on PATH when it has no "/"). On failure returns an invalid child
// and sets *errorOut to the errno.
ChildProcess spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options, int* errorOut);

struct CapturedRun {
  bool started = false;
  int error = 0;       // errno when it did not start
  int exitCode = -1;   // when started
  std::string output;  // standard output and error together, as the program wrote them
};

// Starts the program with its output on a pipe, reads until the pipe ends and waits.
CapturedRun runCapturingOutput(const std::vector<std::string>& argv,
                               const std::optional<std::filesystem::path>& workingFolder);

// The folder of PATH where a program name would be found; nullopt when it is not there.
std::optional<std::filesystem::path> findOnPath(const std::string& program);

}  // namespace zuzudid::proc
