/*
 * Each command parses its own options with CLI11, turns them into the self-check's or the unit's
 * options, and writes only to the streams it is given, so callers can capture the output; the
 * two-argument overloads bind std::cout and std::cerr. Exit status 2 marks bad usage and 1 a
 * failure met while running.
 */
#include "service/admin_commands.h"

#include <CLI/CLI.hpp>

#include <iostream>

#include "service/self_check.h"
#include "service/systemd_unit.h"
#include "settings/settings.h"

namespace zuzudid::service {

int runCheckCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Checks everything the server needs to run as a service and says what to fix.", "zuzudid check"};
  std::string accountName;
  app.add_option("--account", accountName,
                 "the account the service runs as (default: zuzudid when it exists, else the current one)");
  try {
    // CLI11 takes the first element it is given as the program's name, so starting at argv + 1
    // keeps both argv[0] and argv[1] out of the options.
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& e) {
    // app.exit prints the help or the usage error and returns 0 only for a help request, so every
    // real parse error becomes 2.
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }

  SelfCheckOptions options;
  if (accountName.empty()) {
    options.account = ServiceAccount::forService();
  } else if (auto account = ServiceAccount::named(accountName)) {
    options.account = *account;
  } else {
    err << "zuzudid check: there is no account '" << accountName << "'\n";
    return 2;
  }
  try {
    options.modulesFolder = executableFolder();
  } catch (const std::exception& e) {
    err << "zuzudid check: " << e.what() << "\n";
    return 1;
  }
  // This depends on the account chosen above, so it comes after it: the probes see that account's
  // environment.
  options.getEnv = environmentFor(options.account);

  try {
    const SelfCheckRun run = runSelfCheckAsAccount(options);
    for (const std::string& line : run.lines) out << line << std::endl;
    return run.allOk ? 0 : 1;
  } catch (const std::exception& e) {
    err << "zuzudid check: " << e.what() << "\n";
    return 1;
  }
}

int runCheckCommand(int argc, char** argv) { return runCheckCommand(argc, argv, std::cout, std::cerr); }

int runServiceUnitCommand(int argc, char** argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"Prints the systemd unit of the service.", "zuzudid service-unit"};
  std::string executable;
  app.add_option("--executable", executable, "absolute path of zuzudid where it is installed (default: this one)");
  try {
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err) == 0 ? 0 : 2;
  }
  try {
    if (executable.empty()) executable = executablePath();
  } catch (const std::exception& e) {
    err << "zuzudid service-unit: " << e.what() << "\n";
    return 1;
  }
  const std::filesystem::path exe(executable);
  // The check comes after the default is filled in, so a relative --executable is bad usage (2),
  // while a path that cannot be found is a failure (1).
  if (!exe.is_absolute() || !exe.has_filename()) {
    err << "zuzudid service-unit: --executable must be an absolute path of a file\n";
    return 2;
  }
  UnitOptions unit;
  unit.executable = exe;
  // Appending an empty segment leaves a trailing separator: /opt/z/zuzudid gives /opt/z/.
  unit.modulesFolder = exe.parent_path() / "";
  // The stop timeout is 5 seconds longer than the default shutdown grace: a grace of 20 gives 25.
  unit.stopTimeoutSeconds = Settings::defaults(unit.modulesFolder).shutdownGraceSeconds + 5;
  out << serviceUnitText(unit);
  return 0;
}

int runServiceUnitCommand(int argc, char** argv) { return runServiceUnitCommand(argc, argv, std::cout, std::cerr); }

}  // namespace zuzudid::service
