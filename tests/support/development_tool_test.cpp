// The development-tool exemption: a process under a debugger or valgrind takes no sequence lock
// at start-up, and nothing else does, whatever words its install path holds.
#include "support/development_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "common/test_common.h"
#include "support/acesso_exclusivo.h"

namespace zuzudid {
namespace {

using testcommon::binPath;
using testcommon::linesOf;
using testcommon::runCommand;
using testcommon::ScratchFolder;

// Compares whole lines. Under gdb the probe's line sits among gdb's own output, so the output as a
// whole cannot be compared.
bool hasLine(const std::string& output, const std::string& line) {
  const auto lines = linesOf(output);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// gdb runs the program to its end and quits; LeakSanitizer cannot work under a tracer.
std::vector<std::string> underGdb(const std::vector<std::string>& program) {
  // -nx skips gdb's init files and -batch quits once the commands are done. The -iex settings take
  // effect before the program loads: no debuginfod lookups and no shell between gdb and the
  // program. --args makes everything after it the program and its arguments.
  std::vector<std::string> argv{"gdb",
                                "-nx",
                                "-batch",
                                "-iex",
                                "set debuginfod enabled off",
                                "-iex",
                                "set startup-with-shell off",
                                "-iex",
                                "set environment ASAN_OPTIONS=detect_leaks=0",
                                "-ex",
                                "run",
                                "--args"};
  argv.insert(argv.end(), program.begin(), program.end());
  return argv;
}

class DevelopmentTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected outputs below assume the tests themselves are untraced, so such a run is
    // skipped rather than failed.
    if (support::runningUnderDevelopmentTool()) GTEST_SKIP() << "the tests themselves run under a debugger or valgrind";
  }
};

TEST_F(DevelopmentTool, APlainRunIsNoDevelopmentTool) {
  const auto run = runCommand({binPath("zuzudid_development_tool_probe")});
  EXPECT_EQ(run.status, 0) << run.output;
  // The output must match exactly: a plain run prints both flags as 0 and nothing more.
  EXPECT_EQ(run.output, "debugger=0 valgrind=0\n");
}

TEST_F(DevelopmentTool, GdbIsSeenFromTheProcessItself) {
  const auto run = runCommand(underGdb({binPath("zuzudid_development_tool_probe")}));
  // If gdb cannot start the program at all, the probe never prints. That case is a skip, not a
  // failure.
  if (run.output.find("debugger=") == std::string::npos) {
    GTEST_SKIP() << "gdb could not run a program here (no ptrace?):\n" << run.output;
  }
  EXPECT_TRUE(hasLine(run.output, "debugger=1 valgrind=0")) << run.output;
}

TEST_F(DevelopmentTool, ValgrindIsSeenFromTheProcessItself) {
  // --error-exitcode=99 turns any error valgrind reports into a non-zero status, so status 0 also
  // means a clean run. -q keeps valgrind's other messages out of the output.
  const auto run = runCommand({"valgrind", "-q", "--error-exitcode=99", binPath("zuzudid_development_tool_probe")});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_TRUE(hasLine(run.output, "debugger=0 valgrind=1")) << run.output;
}

// The start-up step, in a second process: run plainly it takes "ae1.bin"; under gdb it takes
// none, and a typed lock is still granted (nothing failed, so nothing reports the folder).
TEST_F(DevelopmentTool, UnderGdbStartUpTakesNoSequenceLockAndTypedLocksStillWork) {
  ScratchFolder dir;
  // The helper prints the sequence lock file it took, or "none", and then "typed=1" once a typed
  // lock was granted.
  const auto plain = runCommand({binPath("zuzudid_support_helper"), "startup", dir.path()});
  EXPECT_EQ(plain.status, 0) << plain.output;
  EXPECT_EQ(linesOf(plain.output), (std::vector<std::string>{dir / "ae1.bin", "typed=1"}));

  const auto debugged = runCommand(underGdb({binPath("zuzudid_support_helper"), "startup", dir.path()}));
  if (debugged.output.find("typed=") == std::string::npos) {
    GTEST_SKIP() << "gdb could not run a program here (no ptrace?):\n" << debugged.output;
  }
  EXPECT_TRUE(hasLine(debugged.output, "none")) << debugged.output;
  EXPECT_TRUE(hasLine(debugged.output, "typed=1")) << debugged.output;
  // Both runs share the folder, so this also requires the plain run to have deleted its ae1.bin
  // when it ended.
  EXPECT_FALSE(testcommon::fileExists(dir / "ae1.bin"));
}

TEST_F(DevelopmentTool, ToolNamesInTheInstallPathCountForNothing) {
  ScratchFolder dir;
  // Tool names as folder names, including a mixed-case one inside a longer word, must not trigger
  // the exemption.
  for (const std::string sub : {"gdb/", "valgrind/bin/", "x-GDB-y/"}) {
    std::filesystem::create_directories(dir / sub);
    // The lock file goes beside the given executable path, so ae1.bin lands in that sub-folder.
    startSequenceLockForExecutable(dir / (sub + "zuzudid"));
    EXPECT_TRUE(fAcessoExclusivoIniciado()) << sub;
    EXPECT_TRUE(testcommon::fileExists(dir / (sub + "ae1.bin"))) << sub;
    EXPECT_FALSE(sequenceLockSkippedForDevelopmentTool());
    // Finalizing deletes the lock file, so the next pass starts with no lock taken.
    finalizeExclusiveAccess();
    EXPECT_FALSE(testcommon::fileExists(dir / (sub + "ae1.bin"))) << sub;
  }
}

}  // namespace
}  // namespace zuzudid
