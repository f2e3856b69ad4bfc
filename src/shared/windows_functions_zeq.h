#pragma once
// More of the family's environment helpers, on Linux: shortcuts (freedesktop .desktop files in
// the XDG folders), starting programs with or without waiting and capturing their output,
// whether the TLS library offers TLS 1.2, and processor facts. The .NET Framework, assembly
// registration and secure-protocol settings say that they are not available.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/program_runner.h"
#include "shared/registry_store.h"
#include "shared/windows_functions.h"

namespace zuzudid::shared {

// The user's folders: AppData = $XDG_DATA_HOME, Desktop/Documents/Templates = the XDG user
// directories, Programs and Start Menu = $XDG_DATA_HOME/applications, Startup =
// $XDG_CONFIG_HOME/autostart.
enum class TWindowsFoldersZEQ {
  wf_AppData,
  wf_Desktop,
  wf_Documents,
  wf_Programs,
  wf_Start_Menu,
  wf_Startup,
  wf_Templates
};

enum class TSecureProtocolZEQ {
  tspNaoInformada,
  tspEmpty,
  tspNone,
  tspALL,
  tspSSL2,
  tspSSL3,
  tspTLS1,
  tspTLS1_1,
  tspTLS1_2,
  tspTLS1_3
};
using TSecureProtocols = std::set<TSecureProtocolZEQ>;

enum class TDotNETVer {
  tDNetFrameworkv1,
  tDNetFrameworkv1_1,
  tDNetFrameworkv2,
  tDNetFrameworkv3,
  tDNetFrameworkv3_5,
  tDNetFrameworkv4,
  tDNetFrameworkv4_5
};

// A started process: its "handles" are the owned pidfd inside `process`.
struct TProcessInformation {
  proc::ChildProcess process;
  pid_t dwProcessId = 0;
  pid_t dwThreadId = 0;  // the main thread's id, which on Linux is the process id
};

class TWindowsFunctionsZEQ : public TWindowsFunctions_ZEQ {
 public:
  TWindowsFunctionsZEQ() = delete;

  static std::filesystem::path pastaDoUsuario(TWindowsFoldersZEQ folder);
  // A .desktop file named after FileName's name without extension, starting FileName with
  // Params in StartIn (FileName's folder when blank); true when it and FileName exist.
  static bool Atalho(TWindowsFoldersZEQ WindowsFolder, const std::string& FileName, const std::string& Params,
                     const std::string& StartIn);

  // prExe is a command line cut into arguments by the Windows rules; no shell is involved.
  // prShow has no meaning without a window system and is accepted for the family's callers.
  static bool RunExe(const std::string& prExe, int prShow, bool prWait);
  static bool RunExe(const std::vector<std::string>& argv, int prShow, bool prWait);
  static bool RunExe_RetornandoHandle(TProcessInformation& prProcessInformation, const std::string& prExe, int prShow);
  // Waits, when prWait, after the process has shown up in the process list (100 ms steps, at
  // most 100) for its end.
  static bool RunExe_RetornandoHandle(const std::string& prExe, TProcessInformation& prProcessInformation, int prShow,
                                      bool prWait);

  // Standard output and error of prExeName with prCommandLine, run in the modules folder. When
  // it cannot start and prExeName is "powershell.exe" (any case), it is tried once more from the
  // fixed PowerShell folder.
  static std::string GetResultShellExecute(const std::string& prExeName, const std::string& prCommandLine);
  static std::string GetResultShellExecute(const std::string& prExeName, const std::string& prCommandLine,
                                           std::uint32_t& prResultExitCode);
  static std::string GetResultShellExecute(const std::string& prExeName, const std::string& prCommandLine,
                                           std::uint32_t* prResultExitCode,
                                           const std::filesystem::path& powerShellFolder);
  static const std::filesystem::path& pastaPowerShell();  // "/opt/microsoft/powershell/7/"

  // "open" (or no verb): an executable file runs with prParams, anything else goes to
  // xdg-open; waits for the end. Throws std::system_error when it cannot start or the verb is
  // not supported.
  static void ShellExecute_AndWait(const std::string& prOperacao, const std::string& prFileName,
                                   const std::string& prParams, int prShow);
  // prProcesso is the text a command interpreter would get ("/c program args"): the switch is
  // dropped and the rest runs as an argument vector, without a shell. prLinhaComando is not
  // used. True when it started.
  static bool ShellExecute_CompativelComServico(const std::string& prProcesso, const std::string& prLinhaComando,
                                                bool prWait);

  // The command line that registers the assembly on Windows. Registering it is not available
  // on Linux (pRegistraDLL_XMLZuzuDID raises NotAvailableOnLinux and runs nothing).
  static std::string fLinhaRegistroDLL_XMLZuzuDID(const std::string& prCaminhoSistema,
                                                  const std::string& prCaminhoDotNet);
  static void pRegistraDLL_XMLZuzuDID(const std::string& prCaminhoSistema, const std::string& prCaminhoDotNet);

  // Not available on Linux (NotAvailableOnLinux): the .NET Framework exists only on Windows.
  // prInstallPath is emptied.
  static bool TemDotNETFramework(TDotNETVer verDotNET, std::string& prInstallPath);
  // The processor's no-execute bit, which Linux always enforces when present.
  static bool TemDEPAtiva();
  static bool Processo32Bits_RodandoEmWindows64Bits();

  // The value Windows gives a set of protocols (8 SSL 2, 32 SSL 3, 128 TLS 1, 512 TLS 1.1, 2048
  // TLS 1.2).
  static std::uint32_t valorProtocolos(const TSecureProtocols& prProtocolos);
  // Not available on Linux (NotAvailableOnLinux): which protocols TLS clients use is the
  // system's OpenSSL configuration, which a program does not change. Both change nothing.
  static bool fAjustaProtocolosSSLeTSL(const TSecureProtocols& prProtocolos, bool prManterProtocolosMarcados,
                                       bool prAjustaTodosUsers, bool prCreateRegistryHKLM);
  static void pCreateRegistryProtocol_TLS11_TLS12(registry::Root prRoot, const std::string& prCaminho);
  // Whether clients of the machine's TLS library (OpenSSL under the system's configuration,
  // openssl.cnf or OPENSSL_CONF) can use TLS 1.2: the configured protocol range includes it and
  // at least one cipher suite is left for it. The configuration is read once per process.
  static bool fTemPrtocoloTLS_1_2_Configurado();
};

}  // namespace zuzudid::shared
