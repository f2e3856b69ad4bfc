#pragma once
// The family's helpers on the machine's environment, on Linux: computer and user names,
// processes (from /proc), installed programs (dpkg's database), files and mount points, the
// systemd unit's recovery, open network files (through Samba's tools) and the desktop's file
// manager (xdg-open). The Windows-only system settings say that they are not available.
// Stateless.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/package_database.h"

namespace zuzudid::shared {

using TLogProc = std::function<void(const std::string&)>;

class TWindowsFunctions_ZEQ {
 public:
  TWindowsFunctions_ZEQ() = delete;

  static std::string getPCname();   // gethostname; empty on failure
  static std::string getWinUser();  // the effective user's name; empty on failure
  // Makes vPastaModulos the current directory, then the primary local IPv4 address.
  static std::string getIP();
  // /etc/machine-id in GUID form.
  static std::string getMachineGUID();
  // The mount points of the machine's file systems.
  static std::vector<std::string> getDrivesLogicos();
  // Size in bytes; -1 when the file cannot be examined.
  static std::int64_t getFileSize(const std::string& prFileName);
  // A PE file for x64 (the bytes test) or an ELF file for x86-64.
  static bool Is64BitFile(const std::string& prFileName);
  // A 64-bit executable image: ELF class 64 (executable or PIE) or PE32+ (not a DLL).
  static bool Is64BitsExe(const std::string& prFileName);
  // The process's executable is 64-bit; std::system_error when it cannot be read.
  static bool Is64BitProcess(pid_t ProcessId);

  // Processes by executable name, compared without regard to case.
  static std::vector<pid_t> getPIDsNomeProcesso(std::string_view prNomeProcesso);
  static pid_t PIDPorNomeProcesso(std::string_view prNomeProcesso, bool prExcetoAtual = false);
  static pid_t PIDPorNomeProcessoExcetoAtual(std::string_view prNomeProcesso);
  static pid_t PidProcessoPai();
  static std::vector<pid_t> getThreadsFromProcess(pid_t prProcessId);
  static bool getProcessoAtivo(pid_t prPID);
  static std::string GetCommandLineProcesso(pid_t prIDProcesso);
  static int ContaProcessos(std::string_view prNomeExe, std::string_view prID = {});
  static int ContaProcessosFiltro(std::string_view prNomeExe, std::string_view prID);
  // Ends the first process of that name (SIGKILL through a pidfd), trying up to 10 times,
  // and logs each step through prOnLogFechaProcesso when one is given. True when it ended.
  static bool FechaProcesso(std::string_view prNomeExe, const TLogProc& prOnLogFechaProcesso = nullptr);
  // Ends every process of that name; stops early when one cannot be ended.
  static void fechaTodasOcorrenciasProcesso(std::string_view prNomeExe);

  // Closes the files remote users hold open on the server below the path, through Samba's
  // "net rpc file". Throws std::runtime_error ("não disponível") when the tool is missing.
  // Returns the number of files closed.
  static int fechaArquivosEmRede(std::string_view prServidor, std::string_view prCaminhoLocal);

  // Whether the Debian package prDisplayName is installed, from dpkg's database
  // (/var/lib/dpkg/status); a blank name asks for the C++ runtime the family's programs need
  // (libstdc++6), as the Windows version looks for the Visual C++ runtime. Writes its progress
  // to the debug output ("TWindowsFunctions_ZEQ.checaProgramaEstaInstalado.internalCheck: ...").
  static bool checaProgramaEstaInstalado(std::string_view prDisplayName);
  static bool checaProgramaEstaInstalado(std::string_view prDisplayName, const dpkg::PackageDatabase& database);
  // Not available on Linux (NotAvailableOnLinux, shared/not_available.h): Windows fast start-up,
  // the foreground quantum boost and the desktop heap have no Linux counterpart. They change
  // nothing; SetSharedSectionWindows also says so through prLogProc first.
  static void disableFastBoot();
  static std::uint32_t getWin32PrioritySeparation();
  static void setWin32PrioritySeparation(std::uint32_t prHex);
  static void SetSharedSectionWindows(const TLogProc& prLogProc = nullptr);

  // No automatic restart for the systemd unit prServiceName (".service" added when missing):
  // a drop-in "zuzudid-recovery.conf" with Restart=no and FailureAction=none, then systemd
  // reloads. 0 on success, else the error (errno; 1060 for a unit that does not exist, 123
  // for a name that is not a unit name).
  static int MudarRecuperacaoServicoParaNone(std::string_view prServiceName);
  static int MudarRecuperacaoServicoParaNone(std::string_view prServiceName, const std::filesystem::path& unitFolder);

  // The desktop's file manager through xdg-open; true when it took the request.
  static bool fAbreExplorerPasta(const std::string& OpenAtPath, bool OpenWithExplorer = false, bool OpenAsRoot = false);
  // Shows the item selected (the file manager's D-Bus ShowItems), else opens its folder.
  static bool fAbreExplorerSelecionando(const std::string& OpenAt, bool OpenWithExplorer = false);
};

}  // namespace zuzudid::shared
