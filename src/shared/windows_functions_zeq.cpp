/*
 * Implements the Linux side of the extra environment helpers. User folders come from the XDG
 * environment variables and user-dirs.dirs, and shortcuts are written as .desktop entries into
 * those folders. Programs are started from argument vectors cut by proc::splitCommandLine and
 * passed to proc::spawnProcess or proc::runCapturingOutput, not as a shell command line. The TLS
 * check builds a throwaway OpenSSL client context under the system configuration and inspects its
 * protocol range and cipher list. Windows-only operations raise through throwNotAvailableOnLinux,
 * and the only cached value is the PowerShell folder path.
 */
#include "shared/windows_functions_zeq.h"

#include <openssl/ssl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

#include "shared/not_available.h"
#include "shared/process_table.h"
#include "shared/system_info.h"
#include "support/atomic_file.h"
#include "support/modules_folder.h"
#include "support/openssl_ptr.h"
#include "support/temp_names.h"
#include "text/text.h"

namespace zuzudid::shared {

namespace fs = std::filesystem;

namespace {

// Shared reason text that both TLS-setting functions pass to throwNotAvailableOnLinux.
constexpr std::string_view kTlsIsSystemWide =
    "os protocolos que os clientes TLS usam vêm da configuração do OpenSSL do sistema (openssl.cnf), "
    "que um programa não altera";

// $HOME when it is set and non-empty; otherwise /home joined with the user name, so user u gives
// /home/u.
fs::path homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  return fs::path("/home") / support::userName();
}

// Takes the variable only when it holds an absolute path, because its first character must be '/'.
// A relative or empty value falls back below the home folder, so an unset XDG_DATA_HOME gives
// $HOME/.local/share.
fs::path xdgFolder(const char* variable, const char* fallbackBelowHome) {
  if (const char* v = std::getenv(variable); v && *v == '/') return v;
  return homeFolder() / fallbackBelowHome;
}

// A user directory from $XDG_CONFIG_HOME/user-dirs.dirs (XDG_DESKTOP_DIR="$HOME/Desktop").
fs::path userDirectory(const std::string& key, const char* fallback) {
  // A missing file leaves the stream failed, so the loop reads nothing and the fallback below is
  // returned.
  std::ifstream in(xdgFolder("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 is a prefix test, so only lines that begin exactly with KEY= match; a
    // later matching line is still tried when an earlier one gave no usable value.
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    // Strips one pair of surrounding quotes, and only when both the first and the last character
    // are quotes.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // "$HOME/Desktop" becomes homeFolder() followed by "/Desktop"; substr(5) drops the five
    // characters of $HOME.
    if (value.rfind("$HOME", 0) == 0) return homeFolder().string() + value.substr(5);
    // Only absolute values are accepted; a relative value is skipped and the search goes on with
    // later lines.
    if (!value.empty() && value.front() == '/') return value;
  }
  return homeFolder() / fallback;
}

// One argument of a desktop entry's Exec key: quoted, with " ` $ \ escaped and "%" doubled;
// the value's own escaping (backslash) is applied when the line is written.
std::string execArgument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    // Inside the double quotes these four characters take a backslash, so a$b becomes "a\$b".
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    // Percent is doubled because Exec reads %x as a field code, so 50% becomes 50%%.
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// A desktop entry string value: backslash, line breaks and tabs escaped.
std::string entryValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    // Keeps the entry on one line, since a raw newline would end the key early. The backslashes
    // added by execArgument are doubled here as well.
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

fs::path TWindowsFunctionsZEQ::pastaDoUsuario(TWindowsFoldersZEQ folder) {
  // Programs and Start Menu share the applications folder; the return after the switch is reached
  // only for a value outside the enumerators.
  switch (folder) {
    case TWindowsFoldersZEQ::wf_AppData:
      return xdgFolder("XDG_DATA_HOME", ".local/share");
    case TWindowsFoldersZEQ::wf_Desktop:
      return userDirectory("XDG_DESKTOP_DIR", "Desktop");
    case TWindowsFoldersZEQ::wf_Documents:
      return userDirectory("XDG_DOCUMENTS_DIR", "Documents");
    case TWindowsFoldersZEQ::wf_Templates:
      return userDirectory("XDG_TEMPLATES_DIR", "Templates");
    case TWindowsFoldersZEQ::wf_Programs:
    case TWindowsFoldersZEQ::wf_Start_Menu:
      return xdgFolder("XDG_DATA_HOME", ".local/share") / "applications";
    case TWindowsFoldersZEQ::wf_Startup:
      return xdgFolder("XDG_CONFIG_HOME", ".config") / "autostart";
  }
  return homeFolder();
}

bool TWindowsFunctionsZEQ::Atalho(TWindowsFoldersZEQ WindowsFolder, const std::string& FileName,
                                  const std::string& Params, const std::string& StartIn) {
  const fs::path folder = pastaDoUsuario(WindowsFolder);
  const fs::path target(FileName);
  // stem drops only the last extension: /opt/app/run.sh gives run, so the entry is run.desktop.
  const std::string name = target.stem().string();
  const fs::path shortcut = folder / (name + ".desktop");
  // A StartIn made only of blanks and tabs counts as empty, and the target's own folder is used
  // instead.
  const std::string workDir = text::trimView(StartIn, " \t").empty() ? target.parent_path().string() : StartIn;
  std::string exec = execArgument(FileName);
  // Each argument is quoted on its own, so an argument containing spaces that Params grouped by
  // the Windows rules stays a single argument.
  for (const auto& arg : proc::splitCommandLine(Params)) exec += " " + execArgument(arg);
  std::error_code ec;
  // A failure here is ignored; the write that follows then fails and the function returns false.
  fs::create_directories(folder, ec);
  // Exec is escaped twice: execArgument handles Exec's own quoting, and entryValue handles the
  // string value that holds it.
  const std::string entry = "[Desktop Entry]\nType=Application\nName=" + entryValue(name) +
                            "\nExec=" + entryValue(exec) + "\nPath=" + entryValue(workDir) + "\nTerminal=false\n";
  try {
    support::writeFileAtomically(shortcut, entry, 0755);  // desktops launch only entries marked executable
  } catch (const std::system_error&) {
    return false;
  }
  // Needs both the entry and the target. An entry written for a target that does not exist stays
  // on disk, but the result is false.
  return fs::exists(shortcut, ec) && fs::exists(target, ec);
}

bool TWindowsFunctionsZEQ::RunExe(const std::string& prExe, int prShow, bool prWait) {
  return RunExe(proc::splitCommandLine(prExe), prShow, prWait);
}

bool TWindowsFunctionsZEQ::RunExe(const std::vector<std::string>& argv, int /*prShow*/, bool prWait) {
  int error = 0;
  proc::ChildProcess child = proc::spawnProcess(argv, {}, &error);
  // errno carries spawnProcess's error code out to the caller, because the return value is only a
  // bool.
  if (!child.valid()) {
    errno = error;
    return false;
  }
  if (prWait) child.wait();
  return true;
}

bool TWindowsFunctionsZEQ::RunExe_RetornandoHandle(TProcessInformation& info, const std::string& prExe, int prShow) {
  return RunExe_RetornandoHandle(prExe, info, prShow, false);
}

bool TWindowsFunctionsZEQ::RunExe_RetornandoHandle(const std::string& prExe, TProcessInformation& info, int /*prShow*/,
                                                   bool prWait) {
  int error = 0;
  // Reset first, so a failed start leaves no pid or process left over from an earlier use of info.
  info = TProcessInformation{};
  info.process = proc::spawnProcess(proc::splitCommandLine(prExe), {}, &error);
  if (!info.process.valid()) {
    errno = error;
    return false;
  }
  info.dwProcessId = info.process.pid();
  // On Linux the main thread's id is the process id.
  info.dwThreadId = info.process.pid();
  if (prWait) {
    // Polls at most 100 times, 100 ms apart (about 10 s), for the process to appear with a name.
    // It then waits for the end whether or not it appeared.
    for (int i = 0; i < 100; ++i) {
      const auto entry = proc::readProcess(info.dwProcessId);
      if (entry && !entry->name.empty()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    info.process.wait();
  }
  return true;
}

const fs::path& TWindowsFunctionsZEQ::pastaPowerShell() {
  // Function-local static: it is built once, and the returned reference stays valid for the whole
  // run.
  static const fs::path folder = "/opt/microsoft/powershell/7/";
  return folder;
}

std::string TWindowsFunctionsZEQ::GetResultShellExecute(const std::string& prExeName,
                                                        const std::string& prCommandLine) {
  return GetResultShellExecute(prExeName, prCommandLine, nullptr, pastaPowerShell());
}

std::string TWindowsFunctionsZEQ::GetResultShellExecute(const std::string& prExeName, const std::string& prCommandLine,
                                                        std::uint32_t& prResultExitCode) {
  return GetResultShellExecute(prExeName, prCommandLine, &prResultExitCode, pastaPowerShell());
}

std::string TWindowsFunctionsZEQ::GetResultShellExecute(const std::string& prExeName, const std::string& prCommandLine,
                                                        std::uint32_t* prResultExitCode,
                                                        const fs::path& powerShellFolder) {
  // Both attempts run with the modules folder, or else the executable's folder, as their working
  // directory.
  const std::optional<fs::path> folder = fs::path(support::modulesFolderOrExecutable());
  // The program and the command line are joined and then split together, so quotes in
  // prCommandLine group arguments.
  std::vector<std::string> argv = proc::splitCommandLine(prExeName + " " + prCommandLine);
  auto run = proc::runCapturingOutput(argv, folder);
  // Only a failure to start triggers the retry, not a non-zero exit. For example, powershell.exe
  // is retried as /opt/microsoft/powershell/7/powershell.exe, keeping the caller's spelling.
  if (!run.started && text::asciiLower(prExeName) == "powershell.exe") {
    argv = proc::splitCommandLine(prCommandLine);
    argv.insert(argv.begin(), (powerShellFolder / prExeName).string());
    run = proc::runCapturingOutput(argv, folder);
  }
  // When neither attempt started, 0 is written as the exit code.
  if (prResultExitCode) *prResultExitCode = run.started ? static_cast<std::uint32_t>(run.exitCode) : 0;
  return run.output;
}

void TWindowsFunctionsZEQ::ShellExecute_AndWait(const std::string& prOperacao, const std::string& prFileName,
                                                const std::string& prParams, int /*prShow*/) {
  const std::string verb = text::asciiLower(prOperacao);
  // An empty verb counts as open. Any other verb, compared without regard to case, raises
  // EOPNOTSUPP before anything runs.
  if (!verb.empty() && verb != "open")
    throw std::system_error(EOPNOTSUPP, std::generic_category(), "ShellExecute_AndWait: " + prOperacao);
  std::vector<std::string> argv;
  struct stat st {};
  // A regular file the caller may execute; directories and non-executable files do not qualify.
  const bool executable =
      ::stat(prFileName.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(prFileName.c_str(), X_OK) == 0;
  // A bare name with no slash also runs directly with prParams. So "tool" runs as a program, while
  // "./doc.pdf" goes to xdg-open, which gets no prParams.
  if (executable || prFileName.find('/') == std::string::npos) {
    argv = proc::splitCommandLine(prParams);
    argv.insert(argv.begin(), prFileName);
  } else {
    argv = {"xdg-open", prFileName};
  }
  int error = 0;
  proc::ChildProcess child = proc::spawnProcess(argv, {}, &error);
  if (!child.valid()) throw std::system_error(error, std::generic_category(), "ShellExecute_AndWait: " + prFileName);
  // Blocks until the started program, or xdg-open itself, has ended.
  child.wait();
}

bool TWindowsFunctionsZEQ::ShellExecute_CompativelComServico(const std::string& prProcesso,
                                                             const std::string& /*prLinhaComando*/, bool prWait) {
  std::vector<std::string> argv = proc::splitCommandLine(prProcesso);
  // The interpreter's own switches (/c, /k, /s, /q ...) come first; what follows is the program.
  while (!argv.empty() && argv.front().size() == 2 && argv.front()[0] == '/') argv.erase(argv.begin());
  return RunExe(argv, 0, prWait);
}

std::string TWindowsFunctionsZEQ::fLinhaRegistroDLL_XMLZuzuDID(const std::string& prCaminhoSistema,
                                                               const std::string& prCaminhoDotNet) {
  // Builds text only: the assembly path is joined with '/', and nothing is run.
  return "\"" + prCaminhoDotNet + "RegAsm\" \"" + prCaminhoSistema + "/XMLZuzuDID.dll\"";
}

void TWindowsFunctionsZEQ::pRegistraDLL_XMLZuzuDID(const std::string& /*prCaminhoSistema*/,
                                                   const std::string& /*prCaminhoDotNet*/) {
  throwNotAvailableOnLinux("pRegistraDLL_XMLZuzuDID", "assemblies .NET são registrados só no Windows");
}

bool TWindowsFunctionsZEQ::TemDotNETFramework(TDotNETVer /*verDotNET*/, std::string& prInstallPath) {
  // Cleared before throwing, so the caller's out-argument is empty after the exception.
  prInstallPath.clear();
  throwNotAvailableOnLinux("TemDotNETFramework", "o .NET Framework só existe no Windows");
}

bool TWindowsFunctionsZEQ::TemDEPAtiva() { return sysinfo::noExecuteAlwaysOn(); }

bool TWindowsFunctionsZEQ::Processo32Bits_RodandoEmWindows64Bits() {
  utsname u{};
  if (::uname(&u) != 0) return false;
  const std::string machine = u.machine;
  // True only for a 32-bit build (4-byte pointers) on a kernel reporting x86_64 or aarch64; a
  // uname failure gives false.
  return sizeof(void*) == 4 && (machine == "x86_64" || machine == "aarch64");
}

std::uint32_t TWindowsFunctionsZEQ::valorProtocolos(const TSecureProtocols& p) {
  // Sums the Windows bit values: SSL 2 with TLS 1.2 gives 8+2048=2056. The other members, such as
  // TLS 1.3 or ALL, add nothing.
  std::uint32_t v = 0;
  if (p.count(TSecureProtocolZEQ::tspSSL2)) v += 8;
  if (p.count(TSecureProtocolZEQ::tspSSL3)) v += 32;
  if (p.count(TSecureProtocolZEQ::tspTLS1)) v += 128;
  if (p.count(TSecureProtocolZEQ::tspTLS1_1)) v += 512;
  if (p.count(TSecureProtocolZEQ::tspTLS1_2)) v += 2048;
  return v;
}

bool TWindowsFunctionsZEQ::fAjustaProtocolosSSLeTSL(const TSecureProtocols& /*prProtocolos*/,
                                                    bool /*prManterProtocolosMarcados*/, bool /*prAjustaTodosUsers*/,
                                                    bool /*prCreateRegistryHKLM*/) {
  throwNotAvailableOnLinux("fAjustaProtocolosSSLeTSL", kTlsIsSystemWide);
}

bool TWindowsFunctionsZEQ::fTemPrtocoloTLS_1_2_Configurado() {
  // The machine's TLS library with the system's configuration (openssl.cnf, OPENSSL_CONF), as a
  // client of it gets it.
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  // A context made after the configuration was loaded sees the same protocol and cipher settings
  // that a client would.
  const support::OpenSslPtr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()));
  if (!context) return false;
  const long lowest = SSL_CTX_get_min_proto_version(context.get());
  const long highest = SSL_CTX_get_max_proto_version(context.get());
  // A version of 0 means no bound on that side. A configured minimum of TLS 1.3 is above
  // TLS1_2_VERSION and gives false.
  if ((lowest != 0 && lowest > TLS1_2_VERSION) || (highest != 0 && highest < TLS1_2_VERSION)) return false;
  if (SSL_CTX_get_options(context.get()) & SSL_OP_NO_TLSv1_2) return false;
  // And at least one cipher suite that TLS 1.2 can use.
  const support::OpenSslPtr<SSL> connection(SSL_new(context.get()));
  // Capping this connection at TLS 1.2 keeps suites usable only with TLS 1.3 out of the supported
  // list, so the count below is about TLS 1.2.
  if (!connection || SSL_set_max_proto_version(connection.get(), TLS1_2_VERSION) != 1) return false;
  // The stack is ours, the ciphers in it are not.
  const support::OpenSslStackOnly<STACK_OF(SSL_CIPHER)> ciphers(SSL_get1_supported_ciphers(connection.get()));
  // An empty list means the configured ciphers or security level leave nothing that TLS 1.2 can
  // use.
  return ciphers && sk_SSL_CIPHER_num(ciphers.get()) > 0;
}

void TWindowsFunctionsZEQ::pCreateRegistryProtocol_TLS11_TLS12(registry::Root /*prRoot*/,
                                                               const std::string& /*prCaminho*/) {
  throwNotAvailableOnLinux("pCreateRegistryProtocol_TLS11_TLS12", kTlsIsSystemWide);
}

}  // namespace zuzudid::shared
