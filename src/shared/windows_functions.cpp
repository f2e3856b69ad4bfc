/*
 * Linux counterparts of Windows-style system helpers: computer and user names, process lookup by
 * name, killing processes through pidfd, closing SMB files with the "net" tool, package checks in
 * the dpkg database, systemd restart policy and opening folders in the desktop file manager. The
 * process routines build on getPIDsNomeProcesso, which matches names case-blind, and counting and
 * closing reuse it. Windows-only features go to throwNotAvailableOnLinux. FechaProcesso logs each
 * step with a system error text, and MudarRecuperacaoServicoParaNone returns Windows-like error
 * numbers, errno values or a systemctl result.
 */
#include "shared/windows_functions.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "shared/application_util.h"
#include "shared/executable_file.h"
#include "shared/not_available.h"
#include "shared/package_database.h"
#include "shared/process_table.h"
#include "shared/program_runner.h"
#include "shared/system_info.h"
#include "support/atomic_file.h"
#include "support/errors.h"
#include "support/file_descriptor.h"
#include "support/modules_folder.h"
#include "support/owned_ptr.h"
#include "support/temp_names.h"
#include "text/text.h"

namespace zuzudid::shared {

namespace fs = std::filesystem;

namespace {

// The C++ runtime the family's programs need, as the Visual C++ runtime is on Windows.
constexpr std::string_view kCppRuntimePackage = "libstdc++6";
// One reason text is shared by both the getter and the setter of priority separation.
constexpr std::string_view kNoPrioritySeparation =
    "o Linux não dá mais tempo de processador ao programa em primeiro plano; a prioridade de um serviço "
    "vem de Nice= ou CPUWeight= na sua unidade do systemd";
constexpr const char* kCheckPrefix = "TWindowsFunctions_ZEQ.checaProgramaEstaInstalado.internalCheck: ";
// Returned by MudarRecuperacaoServicoParaNone in place of an errno for a missing unit or an
// unusable name.
constexpr int kErrorServiceDoesNotExist = 1060;
constexpr int kErrorInvalidName = 123;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Captures at most 64 frames and writes one line per frame, each ended by CRLF. A failed
// backtrace_symbols gives an empty string, and OwnedPtr frees the array with std::free as that
// call requires.
std::string callStack() {
  void* frames[64];
  const int n = ::backtrace(frames, 64);
  std::string out;
  if (const support::OwnedPtr<char*, std::free> symbols(::backtrace_symbols(frames, n)); symbols) {
    for (int i = 0; i < n; ++i) {
      out += symbols.get()[i];
      out += "\r\n";
    }
  }
  return out;
}

// Allows the characters of systemd unit names plus backslash, up to 255 of them, and refuses "."
// and "..". The caller rejects backslash separately.
bool isUnitName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) {
                       return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' ||
                              c == '_' || c == '.' || c == '-' || c == '@' || c == '\\';
                     }) &&
         name != "." && name != "..";
}

// Keeps unreserved characters and "/" and writes each other byte, including each byte of a UTF-8
// sequence, as %XX. For example, "a b" becomes "a%20b".
std::string percentEncodePath(const std::string& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// True only when the program started and wait returned 0; the spawn error code is discarded.
bool runAndWait(const std::vector<std::string>& argv) {
  int error = 0;
  proc::ChildProcess child = proc::spawnProcess(argv, {}, &error);
  return child.valid() && child.wait() == 0;
}

}  // namespace

std::string TWindowsFunctions_ZEQ::getPCname() { return support::computerName(); }

std::string TWindowsFunctions_ZEQ::getWinUser() { return support::userName(); }

std::string TWindowsFunctions_ZEQ::getIP() {
  const std::string& folder = vPastaModulos();
  if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
    // The address does not depend on the current directory; a folder that cannot be entered
    // changes nothing here.
  }
  return sysinfo::primaryIPv4();
}

std::string TWindowsFunctions_ZEQ::getMachineGUID() { return sysinfo::machineGuid(); }

std::vector<std::string> TWindowsFunctions_ZEQ::getDrivesLogicos() { return sysinfo::mountPoints(); }

// Returns -1 when stat fails or the path is not a regular file, so a directory gives -1 rather
// than a size.
std::int64_t TWindowsFunctions_ZEQ::getFileSize(const std::string& prFileName) {
  struct stat st {};
  if (::stat(prFileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

bool TWindowsFunctions_ZEQ::Is64BitFile(const std::string& prFileName) {
  return isPeX64(prFileName) || isElfX86_64(prFileName);
}

bool TWindowsFunctions_ZEQ::Is64BitsExe(const std::string& prFileName) {
  const auto kind = executableKind(prFileName);
  return kind == ExecutableKind::Elf64 || kind == ExecutableKind::Pe32Plus;
}

bool TWindowsFunctions_ZEQ::Is64BitProcess(pid_t ProcessId) { return proc::runsAs64Bit(ProcessId); }

// Names are compared case-blind, in the order proc::listProcesses gives.
std::vector<pid_t> TWindowsFunctions_ZEQ::getPIDsNomeProcesso(std::string_view prNomeProcesso) {
  std::vector<pid_t> ids;
  for (const auto& p : proc::listProcesses())
    if (text::equalsIgnoreCase(p.name, prNomeProcesso)) ids.push_back(p.pid);
  return ids;
}

// Returns the first match, skipping this process when prExcetoAtual is set; 0 means no match.
pid_t TWindowsFunctions_ZEQ::PIDPorNomeProcesso(std::string_view prNomeProcesso, bool prExcetoAtual) {
  const pid_t self = ::getpid();
  for (const pid_t pid : getPIDsNomeProcesso(prNomeProcesso))
    if (!prExcetoAtual || pid != self) return pid;
  return 0;
}

pid_t TWindowsFunctions_ZEQ::PIDPorNomeProcessoExcetoAtual(std::string_view prNomeProcesso) {
  return PIDPorNomeProcesso(prNomeProcesso, true);
}

pid_t TWindowsFunctions_ZEQ::PidProcessoPai() {
  const auto self = proc::readProcess(::getpid());
  return self ? self->parent : 0;
}

std::vector<pid_t> TWindowsFunctions_ZEQ::getThreadsFromProcess(pid_t prProcessId) {
  return proc::threadsOf(prProcessId);
}

bool TWindowsFunctions_ZEQ::getProcessoAtivo(pid_t prPID) { return proc::isRunning(prPID); }

std::string TWindowsFunctions_ZEQ::GetCommandLineProcesso(pid_t prIDProcesso) {
  return proc::commandLineOf(prIDProcesso);
}

int TWindowsFunctions_ZEQ::ContaProcessos(std::string_view prNomeExe, std::string_view prID) {
  // A non-empty prID counts only processes whose command line contains it.
  if (!prID.empty()) return ContaProcessosFiltro(prNomeExe, prID);
  return static_cast<int>(getPIDsNomeProcesso(prNomeExe).size());
}

int TWindowsFunctions_ZEQ::ContaProcessosFiltro(std::string_view prNomeExe, std::string_view prID) {
  // Both sides are upper-cased, so a filter "abc" matches a command line containing "ABC".
  const std::string wanted = text::unicodeUpper(prID);
  int count = 0;
  for (const pid_t pid : getPIDsNomeProcesso(prNomeExe))
    if (text::unicodeUpper(proc::commandLineOf(pid)).find(wanted) != std::string::npos) ++count;
  return count;
}

bool TWindowsFunctions_ZEQ::FechaProcesso(std::string_view prNomeExe, const TLogProc& log) {
  auto say = [&log](const std::string& step, int err) {
    if (log) log(step + support::describeSystemError(err));
  };
  if (log) {
    log("FechaProcesso (nome do exe a ser fechado): " + std::string(prNomeExe));
    try {
      // The throw and catch only mark the point; callStack reads the live stack inside the
      // handler, which still holds the caller's chain.
      throw std::runtime_error("Gerar call stack fecha processo");
    } catch (const std::runtime_error&) {
      log("FechaProcesso (call stack da chamada):\r\n" + callStack());
    }
  }
  const pid_t pid = PIDPorNomeProcesso(prNomeExe, false);
  // When no PID matches, ESRCH is logged as the error.
  say("FechaProcesso (TWindowsFunctions_ZEQ.PIDPorNomeProcesso()): ", pid == 0 ? ESRCH : 0);
  if (pid == 0) return false;

  // The pidfd refers to this exact process, so a PID reused after it dies is never signalled.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  say("FechaProcesso (OpenProcess()): ", pidfd < 0 ? errno : 0);
  bool ended = false;
  // Allows up to 10 attempts. A sent SIGKILL waits 2 s and stops; a failure checks whether any
  // process of that name is left, then waits 1 s. Without a pidfd every attempt fails with EBADF,
  // so the loop ends only when the name disappears or after about 10 s.
  for (int attempt = 0; attempt < 10; ++attempt) {
    const long rc = pidfd >= 0 ? ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) : -1;
    const int err = rc == 0 ? 0 : (pidfd < 0 ? EBADF : errno);
    if (rc == 0) {
      say("FechaProcesso (TerminateProcess() - sucesso): ", err);
      sleepMs(2000);
      ended = true;
      break;
    }
    say("FechaProcesso (TerminateProcess() - insucesso): ", err);
    if (PIDPorNomeProcesso(prNomeExe, false) == 0) {
      say("FechaProcesso (getHandle()): ", ESRCH);
      ended = true;
      break;
    }
    sleepMs(1000);
  }
  // The pidfd is closed only when it was opened, and the outcome is logged like the other steps.
  const int closeRc = pidfd >= 0 ? support::FileDescriptor(pidfd).close() : -1;
  say("FechaProcesso (CloseHandle()): ", closeRc == 0 ? 0 : (pidfd < 0 ? EBADF : errno));
  return ended;
}

void TWindowsFunctions_ZEQ::fechaTodasOcorrenciasProcesso(std::string_view prNomeExe) {
  // Each round ends the first matching PID, until none remain or one cannot be ended.
  while (ContaProcessos(prNomeExe) > 0)
    if (!FechaProcesso(prNomeExe)) break;  // a process that cannot be ended would loop for ever
}

// Lists files open on prServidor, then closes each one whose upper-cased path starts with the
// upper-cased prCaminhoLocal. Returns how many closes succeeded, and throws when the tool is
// absent or the listing fails.
int TWindowsFunctions_ZEQ::fechaArquivosEmRede(std::string_view prServidor, std::string_view prCaminhoLocal) {
  if (!proc::findOnPath("net"))
    throw std::runtime_error(
        "fechaArquivosEmRede: não disponível neste sistema (a ferramenta \"net\" do Samba "
        "não está instalada)");
  const std::string server(prServidor);
  const auto listing = proc::runCapturingOutput({"net", "rpc", "file", "-S", server}, std::nullopt);
  if (!listing.started || listing.exitCode != 0)
    throw std::runtime_error("fechaArquivosEmRede: \"net rpc file\" falhou para o servidor " + server + ": " +
                             (listing.started ? listing.output : support::describeSystemError(listing.error)));
  const std::string base = text::unicodeUpper(prCaminhoLocal);
  int closed = 0;
  std::istringstream lines(listing.output);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // "<id> <user> <perms> <locks> <path>": the path is the rest of the line.
    std::istringstream fields(line);
    std::string id, user, perms, locks;
    // Lines without four leading fields and a numeric id, such as headers, are skipped.
    if (!(fields >> id >> user >> perms >> locks)) continue;
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string path;
    // Taking the rest of the line keeps paths with spaces whole; leading blanks are then removed.
    std::getline(fields, path);
    path.erase(0, path.find_first_not_of(" \t"));
    const std::string upper = text::unicodeUpper(path);
    // The \SRVSVC entry is never closed, and an empty prCaminhoLocal matches every other path.
    if (upper == "\\SRVSVC" || upper.rfind(base, 0) != 0) continue;
    const auto close = proc::runCapturingOutput({"net", "rpc", "file", "close", id, "-S", server}, std::nullopt);
    if (close.started && close.exitCode == 0) ++closed;
  }
  return closed;
}

bool TWindowsFunctions_ZEQ::checaProgramaEstaInstalado(std::string_view prDisplayName) {
  // A new package database is built on every call of this overload.
  return checaProgramaEstaInstalado(prDisplayName, dpkg::PackageDatabase());
}

bool TWindowsFunctions_ZEQ::checaProgramaEstaInstalado(std::string_view prDisplayName,
                                                       const dpkg::PackageDatabase& database) {
  // A blank or whitespace-only name checks the C++ runtime package instead.
  const std::string name = prDisplayName.find_first_not_of(" \t") == std::string_view::npos
                               ? std::string(kCppRuntimePackage)
                               : std::string(prDisplayName);
  debugOutput(std::string(kCheckPrefix) + "procurando o pacote " + name);
  const auto package = database.installedPackage(name);
  debugOutput(std::string(kCheckPrefix) +
              (package ? "encontrado " + package->name + " " + package->version : std::string("não encontrado")));
  return package.has_value();
}

void TWindowsFunctions_ZEQ::disableFastBoot() {
  throwNotAvailableOnLinux("disableFastBoot", "a inicialização rápida é do Windows; o Linux sempre inicia do zero");
}

std::uint32_t TWindowsFunctions_ZEQ::getWin32PrioritySeparation() {
  throwNotAvailableOnLinux("getWin32PrioritySeparation", kNoPrioritySeparation);
}

void TWindowsFunctions_ZEQ::setWin32PrioritySeparation(std::uint32_t /*prHex*/) {
  throwNotAvailableOnLinux("setWin32PrioritySeparation", kNoPrioritySeparation);
}

void TWindowsFunctions_ZEQ::SetSharedSectionWindows(const TLogProc& prLogProc) {
  constexpr std::string_view kWhy = "o heap da área de trabalho (SharedSection) só existe no Windows";
  // The reason goes to the log before throwNotAvailableOnLinux is called.
  if (prLogProc) prLogProc("SetSharedSectionWindows: não disponível no Linux (" + std::string(kWhy) + ")");
  throwNotAvailableOnLinux("SetSharedSectionWindows", kWhy);
}

int TWindowsFunctions_ZEQ::MudarRecuperacaoServicoParaNone(std::string_view prServiceName) {
  return MudarRecuperacaoServicoParaNone(prServiceName, "/etc/systemd/system");
}

// Writes a drop-in setting FailureAction=none and Restart=no, then reloads systemd when needed.
// Returns 0 on success, a named code for a bad name or missing unit, an error code for file
// failures, or the value wait gives for systemctl.
int TWindowsFunctions_ZEQ::MudarRecuperacaoServicoParaNone(std::string_view prServiceName, const fs::path& unitFolder) {
  std::string unit(prServiceName);
  if (unit.empty()) return kErrorInvalidName;
  // Appends ".service" unless the name already ends with it: "backup" becomes "backup.service" and
  // "backup.timer" becomes "backup.timer.service".
  if (unit.find('.') == std::string::npos || unit.substr(unit.rfind('.')) != ".service") unit += ".service";
  if (!isUnitName(unit) || unit.find('\\') != std::string::npos) return kErrorInvalidName;
  std::error_code ec;
  bool exists = false;
  // The unit may live in unitFolder or in either vendor folder, but the drop-in always goes to
  // unitFolder, so a packaged unit is overridden without editing it.
  for (const fs::path& dir : {unitFolder, fs::path("/usr/lib/systemd/system"), fs::path("/lib/systemd/system")})
    if (fs::exists(dir / unit, ec)) exists = true;
  if (!exists) return kErrorServiceDoesNotExist;
  const fs::path dropIn = unitFolder / (unit + ".d");
  fs::create_directories(dropIn, ec);
  if (ec) return ec.value();
  try {
    // Rerunning replaces the same file with the same text, so repeated calls give the same result.
    support::writeFileAtomically(dropIn / "zuzudid-recovery.conf",
                                 "# No automatic restart: an operator decides.\n"
                                 "[Unit]\nFailureAction=none\n\n[Service]\nRestart=no\n",
                                 0644);
  } catch (const std::system_error& e) {
    return e.code().value();
  }
  // Only the real unit folder of a running systemd needs the reload.
  if (unitFolder == "/etc/systemd/system" && fs::exists("/run/systemd/system", ec)) {
    int error = 0;
    proc::ChildProcess reload = proc::spawnProcess({"systemctl", "daemon-reload"}, {}, &error);
    // A failed spawn returns its error code, and a non-zero result from wait is returned as it is.
    if (!reload.valid()) return error;
    const int status = reload.wait();
    if (status != 0) return status;
  }
  return 0;
}

bool TWindowsFunctions_ZEQ::fAbreExplorerPasta(const std::string& OpenAtPath, bool /*OpenWithExplorer*/,
                                               bool /*OpenAsRoot*/) {
  // The view flags are ignored; success means xdg-open exited with 0.
  return runAndWait({"xdg-open", OpenAtPath});
}

bool TWindowsFunctions_ZEQ::fAbreExplorerSelecionando(const std::string& OpenAt, bool /*OpenWithExplorer*/) {
  std::error_code ec;
  const fs::path item = fs::absolute(OpenAt, ec);
  // With gdbus present, asks the desktop's FileManager1 service to show the item selected. If that
  // fails, or without gdbus, the parent folder is opened instead.
  if (proc::findOnPath("gdbus")) {
    // The path goes in as a file URI inside a one-element string array; percent-encoding keeps
    // quotes and spaces from breaking that text.
    const std::string uri = "['file://" + percentEncodePath(item.string()) + "']";
    if (runAndWait({"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                    "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems", uri, ""}))
      return true;
  }
  return runAndWait({"xdg-open", item.parent_path().string()});
}

}  // namespace zuzudid::shared
