/*
 * Runs child processes for tests through posix_spawn, wiring pipes to their standard streams.
 * ChildProcess starts the support helper with its stdin and stdout on pipes, buffers the helper's
 * output and hands it out line by line. runCommand starts any program from PATH with stdout and
 * stderr merged into one pipe, and collects that output until the pipe closes or a deadline
 * passes. Each process is reaped with waitpid and its status is folded to an exit code, or 128
 * plus the signal number.
 */
#include "common/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace zuzudid::testcommon {

ChildProcess::ChildProcess(const std::vector<std::string>& args) {
  int toChild[2];
  int fromChild[2];
  // O_CLOEXEC keeps these pipe ends out of this and any other spawned child; the copies made by
  // dup2 do not carry the flag, so only the child's stdin and stdout survive the exec.
  if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // The parent's copy of the child's read end closes when the constructor returns, so closing in_
  // later is enough for the child to see end of input.
  support::FileDescriptor childIn(toChild[0]);
  in_.reset(toChild[1]);
  if (::pipe2(fromChild, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  // Likewise, the parent drops its copy of the write end; while it stayed open, readLine would
  // never see end of output.
  support::FileDescriptor childOut(fromChild[1]);
  out_.reset(fromChild[0]);
  const std::string program = std::string(ZUZUDID_BIN_DIR) + "/zuzudid_support_helper";
  std::vector<std::string> argvStore;
  argvStore.push_back(program);
  argvStore.insert(argvStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into argvStore, which must outlive the posix_spawn call.
  for (auto& a : argvStore) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, childIn.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, childOut.get(), STDOUT_FILENO);
  const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A throw here skips the destructor; in_ and out_ are still closed by their own destructors.
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + program);
  }
}

ChildProcess::~ChildProcess() {
  if (!ended_) kill();
}

// Hands out a complete line from buffer_ first and reads more only when no newline is buffered.
// End of output or a read error returns whatever is left, possibly empty, and empties the buffer.
std::string ChildProcess::readLine() {
  for (;;) {
    const auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    char chunk[4096];
    const ssize_t n = ::read(out_.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string rest;
      rest.swap(buffer_);
      return rest;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// An unterminated last line is still returned. The loop stops at the first call that yields an
// empty string with nothing buffered.
std::vector<std::string> ChildProcess::readAllLines() {
  std::vector<std::string> lines;
  for (;;) {
    std::string line = readLine();
    if (line.empty() && buffer_.empty()) {
      // Either a blank line or the end; the helper never prints blank lines.
      break;
    }
    lines.push_back(line);
  }
  return lines;
}

// write may take only part of the text, so the loop resumes from done. EINTR retries; any other
// error throws.
void ChildProcess::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "write to child");
    }
    done += static_cast<std::size_t>(n);
  }
}

// Closing our write end gives the child end of file on its stdin.
void ChildProcess::closeStdin() { in_.reset(); }

// The status is cached, so later calls return it without another waitpid. A child killed by
// SIGKILL (9) gives 137.
int ChildProcess::wait() {
  if (ended_) return status_;
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0) {
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  }
  ended_ = true;
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return status_;
}

// SIGKILL cannot be caught, so the following wait reaps the child.
void ChildProcess::kill() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

std::string binPath(const std::string& program) { return std::string(ZUZUDID_BIN_DIR) + "/" + program; }

// args must not be empty: its first element is both the program name looked up through PATH and
// argv[0].
CommandResult runCommand(const std::vector<std::string>& args, int timeoutSeconds) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  const support::FileDescriptor readEnd(out[0]);
  support::FileDescriptor writeEnd(out[1]);
  std::vector<std::string> store(args);
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input comes from /dev/null, so a child that reads stdin sees end of file instead of waiting.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, store.front().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();  // the child holds the only write end: the reads below end with it
  if (rc != 0) {
    throw std::system_error(rc, std::generic_category(), "posix_spawn " + store.front());
  }
  CommandResult result;
  // The deadline uses the steady clock, so changes to the wall clock cannot stretch or shorten it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The kill is followed by leaving the loop; the waitpid below then reaps the child, and its
      // status becomes 128 + SIGKILL.
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    struct pollfd p {
      readEnd.get(), POLLIN, 0
    };
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout or error goes round again, and the deadline check above decides whether to
    // stop.
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means every write end is closed, that is, the child and anything that inherited
    // its stdout have ended.
    if (n <= 0) break;
    result.output.append(chunk, static_cast<std::size_t>(n));
  }
  int raw = 0;
  // Only EINTR is retried; the status is read from raw after the loop.
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return result;
}

}  // namespace zuzudid::testcommon
