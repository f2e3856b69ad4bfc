#pragma once
// Commands of the zuzudid executable besides serving: "check" (the self-check) and
// "service-unit" (the systemd unit's text, for packaging).
#include <iosfwd>

namespace zuzudid::service {

// zuzudid check [--account NAME]
// One line per precondition (self_check.h). The account is the service's, "zuzudid", when it
// exists, else the current one; run as root, the probes run as that account. Exit status 0 when
// every check holds, 1 otherwise, 2 bad usage.
int runCheckCommand(int argc, char** argv, std::ostream& out, std::ostream& err);
int runCheckCommand(int argc, char** argv);

// zuzudid service-unit [--executable PATH]
// Prints the unit /INSTALL writes, for an executable at PATH (default: this one) and the
// default settings.
int runServiceUnitCommand(int argc, char** argv, std::ostream& out, std::ostream& err);
int runServiceUnitCommand(int argc, char** argv);

}  // namespace zuzudid::service
