// zuzudid: the signing server. Without arguments it serves in the foreground (as systemd runs
// it); /INSTALL and /UNINSTALL manage its systemd unit; "certs" administers the certificate
// stores; "check" checks what the service needs; "service-unit" prints the systemd unit;
// "pades extend" renews the validation data and timestamp of an archived signed PDF;
// --version names the build; --help, -h and help print the usage.
#include <cstring>
#include <exception>
#include <iostream>

#include "certificates/store/certs_command.h"
#include "service/admin_commands.h"
#include "service/openssl_memory.h"
#include "service/pades_command.h"
#include "service/service_host.h"
#include "support/build_info.h"

namespace {

constexpr const char* kUsage =
    "usage: zuzudid [/INSTALL | /UNINSTALL] [/SILENT]\n"
    "       zuzudid certs import|list|remove ...   (zuzudid certs --help)\n"
    "       zuzudid check [--account NAME]\n"
    "       zuzudid service-unit [--executable PATH]\n"
    "       zuzudid pades extend IN OUT\n"
    "       zuzudid --version | --help\n"
    "Without arguments the server runs in the foreground until SIGTERM or SIGINT; SIGHUP reads\n"
    "the settings and the certificate stores again. See zuzudid(8) and zuzudid.conf(5).\n";

}  // namespace

int main(int argc, char** argv) {
  // Before anything calls OpenSSL: a wrong PFX password must not stay in its freed memory.
  const bool wiping = zuzudid::service::wipeOpenSslMemoryOnFree();
  // Nothing that fails ends the process by an abort: a message and a status instead.
  try {
    if (argc > 1 && std::strcmp(argv[1], "certs") == 0) return zuzudid::certstore::runCertsCommand(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "check") == 0) return zuzudid::service::runCheckCommand(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "pades") == 0) return zuzudid::service::runPadesCommand(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], "service-unit") == 0)
      return zuzudid::service::runServiceUnitCommand(argc, argv);
    if (argc == 2 &&
        (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "help") == 0)) {
      std::cout << kUsage;
      return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::cout << zuzudid::support::versionLine("zuzudid") << "\n";
      return 0;
    }

    const auto commandLine = zuzudid::service::parseCommandLine(argc, argv);
    if (!commandLine.unknown.empty()) {
      std::cerr << "zuzudid: unknown argument '" << commandLine.unknown.front() << "'\n" << kUsage;
      return 2;
    }
    if (!wiping) std::cerr << "zuzudid: OpenSSL took memory before its frees could be made to wipe it\n";
    return zuzudid::service::runService(commandLine);
  } catch (const std::exception& e) {
    std::cerr << "zuzudid: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "zuzudid: unknown error\n";
  }
  return 1;
}
