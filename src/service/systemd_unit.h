#pragma once
// The systemd unit that runs the server as a service: written by /INSTALL, removed by /UNINSTALL.
#include <filesystem>
#include <string>
#include <vector>

namespace zuzudid::service {

inline constexpr const char* kServiceName = "ZuzuDIDService";

struct UnitOptions {
  std::filesystem::path executable;     // absolute path of zuzudid
  std::filesystem::path modulesFolder;  // the executable's folder; the service writes there
  std::filesystem::path unitFolder = "/etc/systemd/system";
  std::string user = "zuzudid";                            // dedicated unprivileged account
  std::filesystem::path stateFolder = "/var/lib/zuzudid";  // the account's home: current-user store
  unsigned stopTimeoutSeconds = 35;                        // the server's grace period plus a margin
  bool manageSystem = true;                                // create the account, call systemctl
  bool silent = false;                                     // no messages on stdout
};

// The unit file's text.
std::string serviceUnitText(const UnitOptions& options);

std::filesystem::path unitFilePath(const UnitOptions& options);

// Writes the unit (atomically), creates the account when missing, gives it the folders it
// writes to, then enables the unit. Throws std::runtime_error with a clear message on failure.
void installService(const UnitOptions& options);

// Disables the unit and removes its file; the account and its data stay.
void uninstallService(const UnitOptions& options);

// Runs a program with an argument vector (no shell) and waits; returns its exit status,
// or -1 when it could not be started.
int runProgram(const std::vector<std::string>& argv);

}  // namespace zuzudid::service
