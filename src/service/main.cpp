// zuzudid: the signing server. Without arguments it serves in the foreground (as systemd runs
// it); /INSTALL and /UNINSTALL manage its systemd unit; "certs" administers the certificate
// stores.
#include <cstring>
#include <exception>
#include <iostream>

#include "certificates/store/certs_command.h"
#include "service/service_host.h"

int main(int argc, char** argv) {
  // Nothing that fails ends the process by an abort: a message and a status instead.
  try {
    if (argc > 1 && std::strcmp(argv[1], "certs") == 0) return zuzudid::certstore::runCertsCommand(argc, argv);

    const auto commandLine = zuzudid::service::parseCommandLine(argc, argv);
    if (!commandLine.unknown.empty()) {
      std::cerr << "zuzudid: unknown argument '" << commandLine.unknown.front() << "'\n"
                << "usage: zuzudid [/INSTALL | /UNINSTALL] [/SILENT]\n"
                << "       zuzudid certs import|list|remove ...\n";
      return 2;
    }
    return zuzudid::service::runService(commandLine);
  } catch (const std::exception& e) {
    std::cerr << "zuzudid: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "zuzudid: unknown error\n";
  }
  return 1;
}
