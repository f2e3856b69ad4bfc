#pragma once
// Running the server as the service: start-up of every module, the single-instance guard,
// /INSTALL and /UNINSTALL, and the foreground run that systemd supervises.
#include <string>
#include <vector>

namespace zuzudid::service {

// What the command line asks for. Switches start with "/" or "-", any letter case.
struct CommandLine {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  std::vector<std::string> unknown;  // anything else
};
CommandLine parseCommandLine(int argc, char** argv);

// PATH + ":" + modules folder + "OpenSSL", the process's PATH from service start on.
std::string extendedPath(const std::string& path, const std::string& modulesFolder);

// The message written when a second copy starts.
inline constexpr const char* kMensagemSegundaInstancia = "Já existe uma instância do ZuzuDID em execução.";

// The start of the one log line written when the server cannot start, before the cause.
inline constexpr const char* kMensagemFalhaInicio = "ZuzuDID não pôde iniciar: ";

// The whole program after argument dispatch: start-up, guard, install/uninstall or serve until
// SIGTERM/SIGINT. Returns the exit status: 0 after a stop, 1 when the start failed (one log
// line says why), 2 for a bad setting. Never throws.
int runService(const CommandLine& commandLine);

}  // namespace zuzudid::service
