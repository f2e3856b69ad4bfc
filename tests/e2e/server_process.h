#pragma once
// End-to-end test support: the real zuzudid started as its own process in a scratch copy of
// the bin folder, programs run to their end with their output captured, PDF documents made
// on the spot, and pdfsig's view of a signed file.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_common.h"
#include "support/file_descriptor.h"

namespace zuzudid::e2e {

namespace fs = std::filesystem;
using Environment = std::map<std::string, std::string>;

using testcommon::countOf;
using testcommon::linesOf;
using testcommon::readFile;
using testcommon::sha256Hex;
using testcommon::writeFile;

// A program run to its end.
struct RunResult {
  int status = -1;  // exit status; 128 + signal when killed
  std::string out, err;
};
// Runs argv with the current environment plus env (env wins); input, when given, is its stdin.
RunResult runProgram(const std::vector<std::string>& argv, const Environment& env = {},
                     const std::optional<std::string>& input = std::nullopt);
// Its status and both outputs, for a failed expectation's message.
std::string describe(const RunResult& r);

// A loopback port nobody listens on right now.
std::uint16_t freeLoopbackPort();

// A socket connected to a loopback port from a given loopback address ("127.0.0.2"), so that
// one test plays several client machines. Throws when it cannot connect.
support::FileDescriptor connectFrom(const char* from, std::uint16_t port);

// A PDF document of pages pages (classic cross-reference table). padding adds a stream of that
// many incompressible bytes, for documents of a given size.
std::string makePdf(int pages, std::size_t padding = 0, unsigned seed = 1);

// The signatures pdfsig finds in a file, in document order.
struct PdfSignature {
  std::string fieldName;
  std::string signerCommonName;
  bool valid = false;
  bool wholeDocument = false;
};
struct PdfsigReport {
  int status = -1;
  std::string output;
  std::vector<PdfSignature> signatures;
};
PdfsigReport pdfsig(const fs::path& pdf);

// The server process and its folder:
//   folder/bin/       zuzudid and litePDF.so (hard links to the build's), temp/, SEQTMP.INI...
//   folder/machine/   the local-machine store     folder/user/  the current user's store
class ServerProcess {
 public:
  // buildBin: the build's bin folder, where zuzudid and litePDF.so are.
  ServerProcess(fs::path folder, fs::path buildBin);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The ZUZUDID_* settings of the server and of its admin command; change before start().
  Environment& env() { return env_; }
  const Environment& env() const { return env_; }
  // Serves the SoftHSM2 tokens whose softhsm2.conf is in softhsmFolder through modules (the
  // PKCS11_MODULES setting; empty: every module registered with p11-kit). Before start().
  void useSoftHsm(const fs::path& softhsmFolder, const std::string& modules);

  // Starts on a free loopback port (the one of keepPort, when set) and waits until it accepts
  // connections. Throws with the server's output when it ends first or does not listen within
  // a minute.
  void start();
  // Every later start listens on port: a server that is stopped and started again keeps its
  // address, as one behind a load balancer does.
  void keepPort(std::uint16_t port) { keptPort_ = port; }
  // SIGTERM, then waits; returns the exit status. 0 when not running.
  int stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::uint16_t port() const { return port_; }
  const fs::path& folder() const { return folder_; }
  fs::path bin() const { return folder_ / "bin"; }
  fs::path executable() const { return bin() / "zuzudid"; }
  fs::path temp() const { return bin() / "temp"; }
  // Files in temp/ now. Folders do not count: temp/Acesso/ holds the process's own lock file.
  std::vector<fs::path> tempFiles() const;
  // What the server wrote to stdout and stderr so far.
  std::string output() const;

  // "zuzudid certs ARGS..." with the server's settings.
  RunResult certs(const std::vector<std::string>& args) const;
  // zuzudid with the server's settings (and extra), as another copy of the program.
  RunResult runAnotherCopy(const std::vector<std::string>& args = {}, const Environment& extra = {},
                           const std::vector<std::string>& wrapper = {}) const;

 private:
  fs::path folder_;
  Environment env_;
  std::uint16_t port_ = 0;
  std::uint16_t keptPort_ = 0;
  pid_t pid_ = -1;
  int runs_ = 0;
};

// Another program running beside a test (a load balancer, say), its output in a log file.
// stop() ends it with SIGTERM, and SIGKILL when it has not ended within a minute; the
// destructor stops it.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const fs::path& log, const Environment& env = {});
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  bool running();  // false once it has ended (its status is then kept for stop())
  int stop();      // the exit status (128 + signal when killed)
  std::string output() const;

 private:
  fs::path log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// A test with a scratch folder of its own (files/ inside it for the test's files) and a server
// process in folder/server, not yet started. The server must stop cleanly; the folder is removed
// when the test passed.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  fs::path file(const std::string& name) const { return folder_ / "files" / name; }
  // zuzudid-client --port <the server's> ARGS..., with env added to its environment and input,
  // when given, on its standard input.
  RunResult runClient(const std::vector<std::string>& args, const Environment& env = {},
                      const std::optional<std::string>& input = std::nullopt) const;
  // The client's arguments for: sign IN OUT --name NAME --line L... EXTRA...
  static std::vector<std::string> signArguments(const fs::path& in, const fs::path& out,
                                                const std::vector<std::string>& lines,
                                                const std::vector<std::string>& extra = {},
                                                const std::string& name = "Contrato");

  fs::path folder_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace zuzudid::e2e
