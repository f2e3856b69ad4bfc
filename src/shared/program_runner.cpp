/*
 * Programs start from argument vectors: splitCommandLine cuts a text into one, and spawnProcess
 * passes it to posix_spawn or posix_spawnp with file actions and signal settings. It returns a
 * ChildProcess holding the pid and a pidfd. After the first successful wait or exitCodeIfEnded,
 * the exit code is cached in status_; release reaps a child nobody waited for on a detached
 * thread. runCapturingOutput chains pipe, spawn, reading to end of file and wait.
 */
#include "shared/program_runner.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

extern char** environ;

namespace zuzudid::proc {

namespace {

int statusToExitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by signal 9 gives 137; any other report, such as a stopped child, gives -1.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The raw syscall returns -1 on failure, and that value is what is stored as the pidfd.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view s) {
  std::vector<std::string> args;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (true) {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      const char c = s[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        std::size_t slashes = 0;
        while (i < n && s[i] == '\\') {
          ++slashes;
          ++i;
        }
        // 2n backslashes before a quote give n backslashes and the quote toggles quoting; 2n+1
        // give n and a literal quote. So a\\"b c" is the one argument a\b c.
        if (i < n && s[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg += '"';
            ++i;
          }
        } else {
          // Backslashes not followed by a quote are literal, as in C:\dir.
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        // Inside quotes, a doubled quote stands for one quote and the quoting goes on.
        if (quoted && i + 1 < n && s[i + 1] == '"') {
          arg += '"';
          i += 2;
          continue;
        }
        // A single quote opens or closes quoting without being copied, so "" alone yields one
        // empty argument.
        quoted = !quoted;
        ++i;
        continue;
      }
      arg += c;
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

ChildProcess::ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}

// other.pid_ becomes 0 so the moved-from object reaps nothing when it goes.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), pidfd_(std::move(other.pidfd_)), status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held here is released first, so it is reaped rather than dropped.
    release();
    pid_ = std::exchange(other.pid_, 0);
    pidfd_ = std::move(other.pidfd_);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  // The pidfd is closed at once; the reaping thread uses only the pid captured by value.
  pidfd_.reset();
  if (pid_ > 0 && !status_) {
    const pid_t pid = pid_;
    try {
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    } catch (...) {
      // No thread to spare: the child stays a zombie until this process ends.
    }
  }
  // Clearing both makes any later release do nothing.
  pid_ = 0;
  status_.reset();
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  // Retried on EINTR; any other failure, such as the child having been reaped elsewhere, caches
  // -1.
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  status_ = r == pid_ ? statusToExitCode(status) : -1;
  return *status_;
}

std::optional<int> ChildProcess::exitCodeIfEnded() {
  if (status_) return status_;
  // An object holding no child reads as ended with -1.
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  // WNOHANG returns 0 while the child runs; nothing is cached then, so a later call asks again.
  if (r == 0) return std::nullopt;
  status_ = r == pid_ ? statusToExitCode(status) : -1;
  return status_;
}

ChildProcess spawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options, int* errorOut) {
  if (errorOut) *errorOut = 0;
  if (argv.empty() || argv[0].empty()) {
    if (errorOut) *errorOut = ENOENT;
    return {};
  }
  std::vector<char*> args;
  // These pointers point into argv's strings, which must stay unchanged until the spawn returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);
  // With nullInput false the child shares this process's standard input.
  if (options.nullInput) ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Output and error get the same descriptor, so their writes interleave in one stream.
  if (options.outputFd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, options.outputFd, 1);
    ::posix_spawn_file_actions_adddup2(&actions, options.outputFd, 2);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::string folder;
  if (options.workingFolder) {
    folder = options.workingFolder->string();
    ::posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  }
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The empty mask unblocks every signal in the child, and the full default set resets every
  // handler, so signals this process blocks or ignores do not carry over; SETSID starts a new
  // session.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = 0;
  // Without a "/", posix_spawnp searches PATH; rc is the error number itself, not -1 with errno.
  const int rc = argv[0].find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)
                     : ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (errorOut) *errorOut = rc;
    return {};
  }
  return ChildProcess(pid, openPidfd(pid));
}

CapturedRun runCapturingOutput(const std::vector<std::string>& argv,
                               const std::optional<std::filesystem::path>& workingFolder) {
  CapturedRun run;
  int fds[2];
  // O_CLOEXEC marks both ends close-on-exec; the dup2 actions still give the child usable copies
  // on 1 and 2, since dup2 clears that flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    run.error = errno;
    return run;
  }
  const support::FileDescriptor readEnd(fds[0]);
  support::FileDescriptor writeEnd(fds[1]);
  SpawnOptions options;
  options.workingFolder = workingFolder;
  options.outputFd = writeEnd.get();
  ChildProcess child = spawnProcess(argv, options, &run.error);
  writeEnd.reset();  // the child holds the only write end: the reads below end with it
  if (!child.valid()) return run;
  run.started = true;
  char buf[16383];
  while (true) {
    // read returns 0 only once every write end is closed, including copies the child passed to its
    // own children, so reading can outlast the child.
    const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n > 0) {
      run.output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file or any error other than EINTR stops reading; the wait follows either way.
    break;
  }
  run.exitCode = child.wait();
  return run;
}

std::optional<std::filesystem::path> findOnPath(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    // A name with "/" is checked as given and its folder returned: "./tool" gives ".".
    if (::access(program.c_str(), X_OK) == 0) return std::filesystem::path(program).parent_path();
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    // An empty entry means the current folder, so "/a::/b" is searched as /a, . and /b; an empty
    // PATH searches only ".".
    if (dir.empty()) dir = ".";
    if (::access((std::filesystem::path(dir) / program).c_str(), X_OK) == 0) return std::filesystem::path(dir);
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace zuzudid::proc
