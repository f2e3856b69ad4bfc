/*
 * Checks the single-instance guard and the systemd unit helpers against the real system rather
 * than mocks. The guard tests fork child processes to show that a name held by one process is
 * refused to every other process. They also show the name comes free again when the holder drops
 * it or dies by abort. The unit test installs into a scratch folder without asking the system
 * manager to act, reads the written unit back and looks for selected lines before uninstalling.
 * runProgram is checked for plain exit codes and for a program that cannot be found.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "service/instance_guard.h"
#include "service/systemd_unit.h"

namespace fs = std::filesystem;
using namespace zuzudid::service;

namespace {
// Adding the process id keeps guard and folder names apart when several copies of the test binary
// run at once.
std::string uniqueName(const char* tag) {
  return std::string("zuzudid-test-") + tag + "-" + std::to_string(::getpid());
}
}  // namespace

TEST(InstanceGuard, SecondHolderIsRefusedAndNameIsFreedWithTheHolder) {
  const auto name = uniqueName("guard");
  auto first = InstanceGuard::acquire(name);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(InstanceGuard::acquire(name).has_value());

  // Another process sees the same guard.
  pid_t pid = ::fork();
  // The child exits 0 when it is refused, so any nonzero status means the guard held by the parent
  // was not seen from another process.
  if (pid == 0) _exit(InstanceGuard::acquire(name).has_value() ? 1 : 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // Resetting the optional destroys the guard, and that alone must free the name for the next
  // acquire.
  first.reset();
  EXPECT_TRUE(InstanceGuard::acquire(name).has_value());
}

TEST(InstanceGuard, CrashedHolderLeavesNothingBehind) {
  const auto name = uniqueName("crash");
  pid_t pid = ::fork();
  // The child takes the guard and aborts without running any destructor, so the name may come free
  // only because the process ended.
  if (pid == 0) {
    auto g = InstanceGuard::acquire(name);
    ::abort();
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(InstanceGuard::acquire(name).has_value());
}

TEST(SystemdUnit, InstallWritesASandboxedUnitAndUninstallRemovesIt) {
  const fs::path dir = fs::path(ZUZUDID_TEST_WORK) / uniqueName("unit");
  fs::remove_all(dir);
  UnitOptions o;
  // Spaces in both paths check that the unit quotes them, as the ExecStart and ReadWritePaths
  // lines below expect.
  o.executable = "/opt/zuzu did/zuzudid";
  o.modulesFolder = "/opt/zuzu did/";
  o.unitFolder = dir;
  o.manageSystem = false;
  o.silent = true;
  installService(o);

  const fs::path unit = dir / "ZuzuDIDService.service";
  ASSERT_TRUE(fs::exists(unit));
  std::stringstream text;
  text << std::ifstream(unit).rdbuf();
  const std::string u = text.str();
  for (const char* line :
       {"ExecStart=\"/opt/zuzu did/zuzudid\"\n", "User=zuzudid\n", "Type=notify\n", "NoNewPrivileges=yes\n",
        "ProtectSystem=strict\n", "CapabilityBoundingSet=\n", "ReadWritePaths=\"/opt/zuzu did\" /var/lib/zuzudid\n",
        "Environment=XDG_DATA_HOME=/var/lib/zuzudid\n", "LogsDirectory=zuzudid\n", "LimitNOFILE=65536\n",
        "ExecReload=/bin/kill -HUP $MAINPID\n", "Restart=on-failure\n", "RestartPreventExitStatus=2\n",
        "StartLimitIntervalSec=600\n", "StartLimitBurst=5\n", "WantedBy=multi-user.target\n"})
    EXPECT_NE(u.find(line), std::string::npos) << line;
  // Besides the wanted lines, the unit must never name root as its user.
  EXPECT_EQ(u.find("User=root"), std::string::npos);
  // No .tmp sibling of the unit may be left behind once install returns.
  EXPECT_FALSE(fs::exists(dir / "ZuzuDIDService.service.tmp"));

  uninstallService(o);
  EXPECT_FALSE(fs::exists(unit));
  fs::remove_all(dir);
}

TEST(RunProgram, ReportsExitStatusAndMissingProgram) {
  EXPECT_EQ(runProgram({"true"}), 0);
  EXPECT_EQ(runProgram({"sh", "-c", "exit 3"}), 3);
  // -1 marks a program that could not be started at all, kept apart from every exit status a
  // started program can return.
  EXPECT_EQ(runProgram({"/nonexistent/program"}), -1);
}
