#pragma once
// A second process for the tests: runs the support helper executable with pipes to its stdin
// and stdout, so a test can tell it when to go and read what it did.
#include <sys/types.h>

#include <string>
#include <vector>

#include "support/file_descriptor.h"

namespace zuzudid::testcommon {

class ChildProcess {
 public:
  // Starts ZUZUDID_BIN_DIR/zuzudid_support_helper with args. Throws on failure.
  explicit ChildProcess(const std::vector<std::string>& args);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // One line of the child's output without its line break; empty at end of output.
  std::string readLine();
  // Everything left until the child closes its output, as lines.
  std::vector<std::string> readAllLines();
  void writeLine(const std::string& line);
  // Closing stdin tells a waiting child to release what it holds and end.
  void closeStdin();
  // Waits for the end and returns the exit status (128 + signal when killed).
  int wait();
  void kill();

 private:
  pid_t pid_ = -1;
  support::FileDescriptor in_;   // our end of the child's stdin
  support::FileDescriptor out_;  // our end of the child's stdout
  std::string buffer_;
  bool ended_ = false;
  int status_ = 0;
};

// Runs a program to its end and returns its exit status (128 + signal when killed) and what it
// wrote to stdout and stderr. A program still running after `timeoutSeconds` is killed and the
// status says so. Throws when it cannot start.
struct CommandResult {
  int status = -1;
  bool timedOut = false;
  std::string output;
};
CommandResult runCommand(const std::vector<std::string>& argv, int timeoutSeconds = 120);

// Full path of a program of the build's bin folder.
std::string binPath(const std::string& program);

}  // namespace zuzudid::testcommon
