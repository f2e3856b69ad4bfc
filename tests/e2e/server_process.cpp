/*
 * Process helpers for the end-to-end tests. runProgram starts a child with stdin from a memory
 * file or /dev/null and stdout and stderr in memory files, waits for it, then reads both back.
 * ServerProcess builds a private folder with the server binary and litePDF.so linked in and an
 * environment that points stores, instance name and XDG data at that folder; start picks a port,
 * spawns the server and polls until it accepts connections or dies, and stop sends SIGTERM and
 * falls back to SIGKILL after a minute. BackgroundProgram does the same for other programs,
 * logging to one file, and ServerFixture ties a ServerProcess to a gtest test.
 */
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "service/test_document.h"
#include "support/file_descriptor.h"

// The parent's environment, which environmentWith copies under the caller's overrides.
extern char** environ;

namespace zuzudid::e2e {

namespace {

// errno is read here, so fail must be the first call after the failing one, before anything else
// can change errno.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

using Fd = support::FileDescriptor;

// An anonymous file: the child writes its output there, the parent reads it back afterwards,
// so neither side ever blocks on a full pipe.
int memoryFile(const char* name) {
  // The file lives only while a descriptor refers to it; the Fd wrappers of the callers close it.
  int fd = ::memfd_create(name, 0);
  if (fd < 0) fail("memfd_create");
  return fd;
}

std::string readAll(int fd) {
  std::string text;
  // The child shares the open file description through dup2, so the offset sits at the end of what
  // it wrote; without the rewind read would return nothing.
  if (::lseek(fd, 0, SEEK_SET) < 0) fail("lseek");
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read cut short by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read");
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  // write may take fewer bytes than asked; the loop resumes at the first unwritten byte until all
  // are written.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write");
    done += static_cast<std::size_t>(n);
  }
}

// The current environment with env's variables put over it, as execve wants it.
std::vector<std::string> environmentWith(const Environment& env) {
  std::vector<std::string> result;
  // The key is the text before the first '='; an entry whose key env overrides is dropped, so each
  // variable appears once. With environ holding TZ=Europe/Paris and env holding TZ=UTC, only
  // TZ=UTC reaches the child.
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (!env.count(key)) result.push_back(std::move(entry));
  }
  for (const auto& [key, value] : env) result.push_back(key + "=" + value);
  return result;
}

// The pointers point into the strings of texts, so texts must outlive the result and stay
// unchanged; the final nullptr ends the array as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (std::string& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

// fork + execvpe; in the child only async-signal-safe calls happen.
pid_t spawn(std::vector<std::string> argv, const Environment& env, int in, int out, int err) {
  // Both arrays are built before fork, because allocating in the child of a threaded process is
  // not async-signal-safe.
  std::vector<std::string> envText = environmentWith(env);
  std::vector<char*> argvP = pointers(argv), envP = pointers(envText);
  pid_t pid = ::fork();
  if (pid < 0) fail("fork");
  if (pid == 0) {
    // The originals are O_CLOEXEC and vanish at exec, while the copies on 0, 1 and 2 survive; 126
    // marks a failed redirection and 127 a failed exec.
    if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(126);
    // The signal mask survives fork and exec, so a signal blocked in the calling thread would stay
    // blocked in the program; clearing it lets SIGTERM from stop and SIGHUP from the tests reach
    // the server.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execvpe(argvP[0], argvP.data(), envP.data());
    _exit(127);
  }
  return pid;
}

int exitStatus(int status) {
  // Mirrors the shell: a normal exit gives its code, a death by signal 128 plus the signal, so
  // SIGKILL (9) gives 137.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int waitFor(pid_t pid) {
  int status = 0;
  // waitpid interrupted by a signal is retried; any other error throws.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) fail("waitpid");
  }
  return exitStatus(status);
}

bool acceptsConnections(std::uint16_t port) {
  // A readiness probe: true once something listens on that loopback port. If socket fails, connect
  // on -1 fails too and the answer is false.
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void linkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  // A hard link costs nothing; when it cannot be made, for instance across file systems, the file
  // is copied instead.
  fs::create_hard_link(from, to, ec);
  if (ec) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Counts ServerProcess objects made in this test process, so each gets its own instance name.
std::atomic<int> instanceCounter{0};

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const Environment& env,
                     const std::optional<std::string>& input) {
  // Without input the child reads /dev/null and sees end of file at once.
  Fd out(memoryFile("stdout")), err(memoryFile("stderr"));
  Fd in(input ? memoryFile("stdin") : ::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) fail("open /dev/null");
  if (input) {
    writeAll(in.get(), *input);
    ::lseek(in.get(), 0, SEEK_SET);
  }
  RunResult r;
  // The output is read only after the child has ended, so the memory files already hold all of it.
  r.status = waitFor(spawn(argv, env, in.get(), out.get(), err.get()));
  r.out = readAll(out.get());
  r.err = readAll(err.get());
  return r;
}

std::string describe(const RunResult& r) {
  std::string text = "status ";
  text += std::to_string(r.status);
  text += "\nstdout: ";
  text += r.out;
  text += "\nstderr: ";
  text += r.err;
  return text;
}

std::uint16_t freeLoopbackPort() {
  // Binding to port 0 lets the kernel choose a free port; the socket closes on return, so another
  // process may take the port before it is used, which start handles by trying again.
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  return ntohs(a.sin_port);
}

support::FileDescriptor connectFrom(const char* from, std::uint16_t port) {
  support::FileDescriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = socket.get();
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(port);
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0)
    throw std::runtime_error(std::string("cannot connect from ") + from);
  return socket;
}

std::string makePdf(int pages, std::size_t padding, unsigned seed) {
  // Objects: 1 catalog, 2 page tree, 3 font, 4 image (when padded), then page and content pairs.
  std::vector<std::string> objects;
  // Page i gets object first+2i and its content first+2i+1; with two pages and padding, first is
  // 5, the kids are 5 and 7 and the contents 6 and 8.
  const int first = padding ? 5 : 4;
  std::string kids;
  for (int i = 0; i < pages; ++i) kids += std::to_string(first + 2 * i) + " 0 R ";
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  if (padding) {
    // The height is rounded up so the image holds at least padding bytes: 65536 bytes of padding
    // gives 66 rows of 1000, 66000 bytes.
    const std::size_t width = 1000, height = (padding + width - 1) / width;
    std::string pixels(width * height, '\0');
    // The seed changes the starting state, so documents made with different seeds carry different
    // pixels.
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
    for (char& c : pixels) {  // xorshift: bytes that deflate cannot shrink, like a scanned page
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 56);
    }
    objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                      std::to_string(height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
                      std::to_string(pixels.size()) + " >>\nstream\n" + pixels + "\nendstream");
  }
  for (int i = 0; i < pages; ++i) {
    std::string content = "BT /F1 24 Tf 72 760 Td (Documento de teste, pagina " + std::to_string(i + 1) + ") Tj ET";
    // Only the first page draws the image; the other pages hold just their line of text.
    if (padding && i == 0) content += "\nq 200 0 0 200 72 400 cm /Im1 Do Q";
    std::string resources = "/Font << /F1 3 0 R >>";
    if (padding && i == 0) resources += " /XObject << /Im1 4 0 R >>";
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << " + resources +
                      " >> /Contents " + std::to_string(first + 2 * i + 1) + " 0 R >>");
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
  }
  return service::classicPdf(objects);
}

PdfsigReport pdfsig(const fs::path& pdf) {
  // The status and both streams are kept for failure messages; only stdout is parsed.
  RunResult r = runProgram({"pdfsig", "-nocert", pdf.string()});
  PdfsigReport report;
  report.status = r.status;
  report.output = r.out + r.err;
  std::istringstream lines(r.out);
  std::string line;
  auto valueAfter = [&](const std::string& label, std::string* out) {
    const auto at = line.find(label);
    if (at == std::string::npos) return false;
    *out = line.substr(at + label.size());
    return true;
  };
  // Each line starting with "Signature #" opens a new entry, lines before the first are skipped,
  // and the labelled lines that follow fill the latest entry; valid is true only for the exact
  // validation text.
  while (std::getline(lines, line)) {
    std::string value;
    if (line.rfind("Signature #", 0) == 0) {
      report.signatures.emplace_back();
    } else if (report.signatures.empty()) {
      continue;
    } else if (valueAfter("- Signature Field Name: ", &value)) {
      report.signatures.back().fieldName = value;
    } else if (valueAfter("- Signer Certificate Common Name: ", &value)) {
      report.signatures.back().signerCommonName = value;
    } else if (valueAfter("- Signature Validation: ", &value)) {
      report.signatures.back().valid = value == "Signature is Valid.";
    } else if (line.find("- Total document signed") != std::string::npos) {
      report.signatures.back().wholeDocument = true;
    }
  }
  return report;
}

// ------------------------------------------------------------------------------ ServerProcess

ServerProcess::ServerProcess(fs::path folder, fs::path buildBin) : folder_(std::move(folder)) {
  // The folder is wiped first, so nothing from an earlier run (stores, temp files, logs) carries
  // over.
  fs::remove_all(folder_);
  fs::create_directories(bin() / "temp");
  fs::create_directories(folder_ / "machine");
  fs::create_directories(folder_ / "user");
  fs::create_directories(folder_ / "xdg");
  linkOrCopy(buildBin / "zuzudid", executable());
  linkOrCopy(buildBin / "litePDF.so", bin() / "litePDF.so");

  env_["ZUZUDID_LISTEN_ADDRESS"] = "127.0.0.1";
  env_["ZUZUDID_MACHINE_STORE"] = (folder_ / "machine").string() + "/";
  env_["ZUZUDID_USER_STORE"] = (folder_ / "user").string() + "/";
  env_["ZUZUDID_PKCS11_MODULES"] = "none";
  // The process id and the counter keep names apart between concurrent test processes and between
  // several servers in one test.
  env_["ZUZUDID_INSTANCE_NAME"] = "zuzudid-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(instanceCounter++);
  env_["ZUZUDID_SHUTDOWN_GRACE_SECONDS"] = "10";
  env_["XDG_DATA_HOME"] = (folder_ / "xdg").string();
  env_["TZ"] = "UTC";
}

ServerProcess::~ServerProcess() {
  try {
    stop();
  } catch (...) {
  }
}

void ServerProcess::useSoftHsm(const fs::path& softhsmFolder, const std::string& modules) {
  env_["ZUZUDID_PKCS11_MODULES"] = modules;
  env_["SOFTHSM2_CONF"] = (softhsmFolder / "softhsm2.conf").string();
  // SoftHSM2 keeps allocations until the process ends; they are not the server's to report.
  env_["ASAN_OPTIONS"] = "detect_leaks=0";
}

void ServerProcess::start() {
  // A running server is left as is.
  if (running()) return;
  for (int attempt = 0;; ++attempt) {
    // A kept port is used as given; otherwise each attempt probes a fresh one. A port clash is
    // retried only without a kept port and while attempt is below 3, so at most four starts.
    port_ = keptPort_ != 0 ? keptPort_ : freeLoopbackPort();
    Environment env = env_;
    env["ZUZUDID_PORT"] = std::to_string(port_);
    // Each start writes its own numbered log, and output() reads the latest one.
    const fs::path log = folder_ / ("server-" + std::to_string(++runs_) + ".log");
    Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (out.get() < 0 || in.get() < 0) fail("open " + log.string());
    // stdout and stderr share the log, so messages keep their order.
    pid_ = spawn({executable().string()}, env, in.get(), out.get(), out.get());

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG polls without blocking: a server that has already ended is reaped here and its log
      // becomes the error text.
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        const std::string text = readFile(log);
        // Someone took the port between the probe and the server's bind: try another one.
        if (attempt < 3 && keptPort_ == 0 && text.find("in use") != std::string::npos) break;
        throw std::runtime_error("zuzudid ended with status " + std::to_string(exitStatus(status)) +
                                 " before it listened:\n" + text);
      }
      // Ready as soon as the port accepts a connection; polled every 50 ms for up to 60 seconds.
      if (acceptsConnections(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (running()) {
      stop();
      throw std::runtime_error("zuzudid did not listen within a minute:\n" + output());
    }
  }
}

int ServerProcess::stop() {
  if (!running()) return 0;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      waitFor(pid_);
      pid_ = -1;
      return 128 + SIGKILL;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_ = -1;
  return exitStatus(status);
}

BackgroundProgram::BackgroundProgram(const std::vector<std::string>& argv, const fs::path& log, const Environment& env)
    : log_(log) {
  // The log is truncated, so output() shows only this run; env goes over the current environment
  // as in runProgram.
  Fd out(::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  Fd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (out.get() < 0 || in.get() < 0) fail("open " + log.string());
  pid_ = spawn(argv, env, in.get(), out.get(), out.get());
}

BackgroundProgram::~BackgroundProgram() {
  try {
    stop();
  } catch (...) {
  }
}

// Reaps the child once it has ended and keeps its status in status_ for stop to return later.
bool BackgroundProgram::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // waitpid returns 0 while the child runs; any other result, an error included, counts as still
  // running.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  status_ = exitStatus(status);
  pid_ = -1;
  return false;
}

int BackgroundProgram::stop() {
  // A program that already ended returns the status saved when it was reaped.
  if (!running()) return status_;
  ::kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      status_ = waitFor(pid_);
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status_;
}

std::string BackgroundProgram::output() const { return readFile(log_); }

// Only regular files directly inside temp() count; an absent folder gives an empty list.
std::vector<fs::path> ServerProcess::tempFiles() const {
  std::vector<fs::path> files;
  if (!fs::exists(temp())) return files;
  for (const auto& e : fs::directory_iterator(temp()))
    if (e.is_regular_file()) files.push_back(e.path());
  return files;
}

std::string ServerProcess::output() const {
  // Before the first start no log exists and the result is empty.
  const fs::path log = folder_ / ("server-" + std::to_string(runs_) + ".log");
  return fs::exists(log) ? readFile(log) : std::string();
}

// Runs the server binary's certs command with the fixture's environment; no port is set, as no
// server is started.
RunResult ServerProcess::certs(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{executable().string(), "certs"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, env_);
}

// The copy gets the running server's port, then extra on top; wrapper, such as a timeout command
// with its arguments, goes before the executable.
RunResult ServerProcess::runAnotherCopy(const std::vector<std::string>& args, const Environment& extra,
                                        const std::vector<std::string>& wrapper) const {
  Environment env = env_;
  env["ZUZUDID_PORT"] = std::to_string(port_);
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> argv = wrapper;
  argv.push_back(executable().string());
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, env);
}

void ServerFixture::SetUp() {
  folder_ = testcommon::scratchFolder();
  fs::create_directories(folder_ / "files");
  server_ = std::make_unique<ServerProcess>(folder_ / "server", ZUZUDID_BIN_DIR);
}

RunResult ServerFixture::runClient(const std::vector<std::string>& args, const Environment& env,
                                   const std::optional<std::string>& input) const {
  // The client from the build folder, aimed at the port of the server's latest start.
  std::vector<std::string> argv{std::string(ZUZUDID_BIN_DIR) + "/zuzudid-client", "--port",
                                std::to_string(server_->port())};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, env, input);
}

std::vector<std::string> ServerFixture::signArguments(const fs::path& in, const fs::path& out,
                                                      const std::vector<std::string>& lines,
                                                      const std::vector<std::string>& extra, const std::string& name) {
  // Each signature line travels with its own --line flag; extra arguments come after all of them.
  std::vector<std::string> args{"sign", in.string(), out.string(), "--name", name};
  for (const std::string& line : lines) {
    args.push_back("--line");
    args.push_back(line);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void ServerFixture::TearDown() {
  // A server that does not end with status 0 fails the test, and the folder is kept after any
  // failure for inspection.
  const int status = server_->stop();
  EXPECT_EQ(status, 0) << "zuzudid did not stop cleanly:\n" << server_->output();
  if (!HasFailure()) fs::remove_all(folder_);
}

}  // namespace zuzudid::e2e
