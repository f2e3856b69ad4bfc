/*
 * Tests the Linux versions of the Windows-style helpers through the W alias, from command-line
 * splitting and process control to machine facts, a JSON-file registry store, package checks, TLS,
 * program start, desktop entries and service recovery. Most tests build their inputs in a scratch
 * folder, such as fake system files, a copied binary or shell scripts put first on PATH, and then
 * compare results and logged lines exactly. StoreBacked points every registry store at its scratch
 * folder between SetUp and TearDown. An empty folder afterwards shows that a routine wrote
 * nothing. Routines with no Linux meaning are expected to throw NotAvailableOnLinux with a message
 * that names them.
 */
#include "shared/windows_functions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "common/child_process.h"
#include "common/test_common.h"
#include "pe_builder.h"
#include "shared/not_available.h"
#include "shared/package_database.h"
#include "shared/process_table.h"
#include "shared/program_runner.h"
#include "shared/registry_store.h"
#include "shared/system_info.h"
#include "shared/windows_functions_zeq.h"
#include "support/log.h"
#include "support/temp_names.h"

namespace zuzudid::shared {
namespace {

namespace fs = std::filesystem;
using W = TWindowsFunctionsZEQ;
using registry::Root;

using testcommon::readFile;

// A copy of /bin/sleep under a name no other process has.
fs::path uniqueSleeper(const fs::path& dir) {
  // The process id in the name keeps the name counts below limited to this test's two children;
  // overwrite_existing replaces a copy left under the same name.
  const fs::path exe = dir / ("zzsleep" + std::to_string(::getpid()));
  fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
  ::chmod(exe.c_str(), 0755);
  return exe;
}

// PATH with one folder in front for the duration of a test.
class PathPrefix {
 public:
  // Saves PATH, or an empty string when it is unset, and puts dir first so scripts written there
  // shadow system tools of the same name.
  explicit PathPrefix(const fs::path& dir) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
  }
  // Restores the saved value even when a failed assertion leaves the scope early; an unset PATH
  // comes back as an empty one.
  ~PathPrefix() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

void writeScript(const fs::path& file, const std::string& body) {
  // The temporary stream is flushed and closed at the end of this statement, so the script is
  // complete before chmod makes it executable.
  std::ofstream(file) << "#!/bin/sh\n" << body;
  ::chmod(file.c_str(), 0755);
}

// Each case pairs a line with the arguments the Windows rules give. Runs of spaces separate
// arguments and quotes keep spaces. Three backslashes before a quote give one backslash and a
// literal quote (a\\\"b gives a\"b), and two before a closing quote give one. "" inside quotes is
// one quote. ; and & are plain text, and an empty line gives no arguments.
TEST(CommandLine, WindowsRules) {
  struct Case {
    const char* line;
    std::vector<std::string> args;
  } cases[] = {{"a b  c", {"a", "b", "c"}},
               {R"("C:\Program Files\x.exe" /s)", {R"(C:\Program Files\x.exe)", "/s"}},
               {R"(a\\\"b)", {R"(a\"b)"}},
               {R"("a\\" b)", {R"(a\)", "b"}},
               {R"(x "" y)", {"x", "", "y"}},
               {R"("say ""hi""")", {R"(say "hi")"}},
               {"; rm -rf / &", {";", "rm", "-rf", "/", "&"}},
               {"", {}}};
  for (const auto& c : cases) EXPECT_EQ(proc::splitCommandLine(c.line), c.args) << c.line;
}

TEST(Processes, FoundCountedReadAndEnded) {
  const auto dir = testcommon::scratchFolder("proc");
  const fs::path exe = uniqueSleeper(dir);
  const std::string name = exe.filename().string();
  int error = 0;
  // The trailing "0" and "0.0" only tell the two children apart in their command lines.
  proc::ChildProcess a = proc::spawnProcess({exe.string(), "30", "0"}, {}, &error);
  proc::ChildProcess b = proc::spawnProcess({exe.string(), "30", "0.0"}, {}, &error);
  ASSERT_TRUE(a.valid() && b.valid());
  // A process in the middle of exec already has its new name but not yet its arguments: wait
  // until both children have finished starting.
  for (int i = 0; i < 500; ++i) {
    // A child counts as started once its command line begins with the exe path and a space; after
    // 500 tries of 10 ms the loop gives up and lets the checks fail.
    const auto started = [&](pid_t pid) { return W::GetCommandLineProcesso(pid).rfind(exe.string() + " ", 0) == 0; };
    if (started(a.pid()) && started(b.pid())) break;
    ::usleep(10000);
  }
  EXPECT_EQ(W::ContaProcessos(name), 2);
  // name is "zzsleep" plus the pid, so characters 2 to 6 are "sleep"; swapping in "SLEEP" shows
  // the match ignores letter case.
  EXPECT_EQ(W::ContaProcessos(name.substr(0, 2) + "SLEEP" + name.substr(7)), 2);  // any letter case
  // The second argument narrows by command line: only b's "... 30 0.0" contains " 0.0".
  EXPECT_EQ(W::ContaProcessos(name, " 0.0"), 1);
  // "30 0" is contained in both "30 0" and "30 0.0", so the filter keeps both.
  EXPECT_EQ(W::ContaProcessosFiltro(name, "30 0"), 2);
  const auto pids = W::getPIDsNomeProcesso(name);
  EXPECT_EQ(pids.size(), 2u);
  EXPECT_NE(W::PIDPorNomeProcesso(name), 0);
  EXPECT_EQ(W::PIDPorNomeProcesso("no-such-program-here"), 0);
  EXPECT_EQ(W::GetCommandLineProcesso(a.pid()), exe.string() + " 30 0");
  EXPECT_EQ(W::GetCommandLineProcesso(b.pid()), exe.string() + " 30 0.0");
  // sleep has one thread, so the list holds just its pid; the test process itself may have more.
  EXPECT_EQ(W::getThreadsFromProcess(a.pid()), std::vector<pid_t>{a.pid()});
  EXPECT_GE(W::getThreadsFromProcess(::getpid()).size(), 1u);
  EXPECT_TRUE(W::getProcessoAtivo(a.pid()));
  EXPECT_TRUE(W::Is64BitProcess(a.pid()));
  EXPECT_EQ(W::PidProcessoPai(), ::getppid());
  // The test binary's own name must list this process, while the "except current" lookup must
  // return some other pid or 0.
  const std::string self = proc::readProcess(::getpid())->name;
  const auto own = W::getPIDsNomeProcesso(self);
  EXPECT_NE(std::find(own.begin(), own.end(), ::getpid()), own.end());
  EXPECT_NE(W::PIDPorNomeProcessoExcetoAtual(self), ::getpid());

  std::vector<std::string> log;
  // FechaProcesso ends one process of that name and reports each Windows-style step to the
  // callback, each with an error number and its text: the name, a call stack, the pid lookup,
  // OpenProcess, TerminateProcess and CloseHandle.
  EXPECT_TRUE(W::FechaProcesso(name, [&log](const std::string& line) { log.push_back(line); }));
  ASSERT_GE(log.size(), 6u);
  EXPECT_EQ(log[0], "FechaProcesso (nome do exe a ser fechado): " + name);
  EXPECT_EQ(log[1].rfind("FechaProcesso (call stack da chamada):\r\n", 0), 0u);
  EXPECT_EQ(log[2], "FechaProcesso (TWindowsFunctions_ZEQ.PIDPorNomeProcesso()): 0 - Success");
  EXPECT_EQ(log[3], "FechaProcesso (OpenProcess()): 0 - Success");
  EXPECT_EQ(log[4], "FechaProcesso (TerminateProcess() - sucesso): 0 - Success");
  EXPECT_EQ(log[5], "FechaProcesso (CloseHandle()): 0 - Success");
  EXPECT_EQ(W::ContaProcessos(name), 1);  // the ended one is no longer listed, even unreaped
  // Ends every remaining process of that name, here b.
  W::fechaTodasOcorrenciasProcesso(name);
  EXPECT_EQ(W::ContaProcessos(name), 0);
  // Both children were killed by signal 9, which wait reports as 128 + 9.
  EXPECT_EQ(a.wait(), 128 + 9);
  EXPECT_EQ(b.wait(), 128 + 9);
  // Once wait has reaped a, its pid is no longer active and asking for its bitness throws.
  EXPECT_FALSE(W::getProcessoAtivo(a.pid()));
  EXPECT_THROW(W::Is64BitProcess(a.pid()), std::system_error);

  std::vector<std::string> none;
  // With no process left, the call fails at the pid lookup and its last log line carries that
  // error.
  EXPECT_FALSE(W::FechaProcesso(name, [&none](const std::string& line) { none.push_back(line); }));
  EXPECT_EQ(none.back(), "FechaProcesso (TWindowsFunctions_ZEQ.PIDPorNomeProcesso()): 3 - No such process");
}

TEST(MachineFacts, NamesAddressesAndFiles) {
  const auto dir = testcommon::scratchFolder("facts");
  // The zeroed buffer with one byte held back keeps the name terminated even if gethostname
  // truncates it.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  EXPECT_EQ(W::getPCname(), host);
  EXPECT_FALSE(W::getWinUser().empty());
  const std::string ip = W::getIP();
  // A machine with no address gives an empty string; otherwise it must be a dotted IPv4 form.
  if (!ip.empty()) {
    EXPECT_EQ(std::count(ip.begin(), ip.end(), '.'), 3);
  }

  std::ofstream(dir / "machine-id") << "3D1219C7C4C5404AAA1F6D2A48ADFDA4\n";
  // 32 hex digits are lower-cased and split 8-4-4-4-12; text that is not such an id gives an empty
  // string.
  EXPECT_EQ(sysinfo::machineGuid(dir / "machine-id"), "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4");
  std::ofstream(dir / "bad-id") << "xyz\n";
  EXPECT_EQ(sysinfo::machineGuid(dir / "bad-id"), "");

  std::ofstream(dir / "mounts")
      << "overlay / overlay rw 0 0\nproc /proc proc rw 0 0\n"
         "/dev/sda1 /boot ext4 rw 0 0\n/dev/sdb1 /mnt/my\\040disk ext4 rw 0 0\n"
         "tmpfs /run tmpfs rw 0 0\n//srv/share /mnt/share cifs rw 0 0\n/dev/sda1 /boot ext4 rw 0 0\n";
  // proc and tmpfs lines are skipped, \040 becomes a space and the second /boot is dropped. The
  // overlay root and the cifs share are kept in file order.
  EXPECT_EQ(sysinfo::mountPoints(dir / "mounts"),
            (std::vector<std::string>{"/", "/boot", "/mnt/my disk", "/mnt/share"}));
  EXPECT_NE(std::find(W::getDrivesLogicos().begin(), W::getDrivesLogicos().end(), "/"), W::getDrivesLogicos().end());

  std::ofstream(dir / "cpu-nx") << "processor : 0\nflags : fpu vme nx sse\n";
  std::ofstream(dir / "cpu-old") << "processor : 0\nflags : fpu vme sse\n";
  // The answer follows whether the flags line holds nx.
  EXPECT_TRUE(sysinfo::noExecuteAlwaysOn(dir / "cpu-nx"));
  EXPECT_FALSE(sysinfo::noExecuteAlwaysOn(dir / "cpu-old"));

  std::ofstream(dir / "five") << "12345";
  EXPECT_EQ(W::getFileSize((dir / "five").string()), 5);
  // A missing file gives -1 instead of throwing.
  EXPECT_EQ(W::getFileSize((dir / "absent").string()), -1);

  testing::writePe(dir / "x64.exe", {true, 0x8664});
  testing::writePe(dir / "x86.exe", {false, 0x14C});
  EXPECT_TRUE(W::Is64BitFile((dir / "x64.exe").string()));
  EXPECT_FALSE(W::Is64BitFile((dir / "x86.exe").string()));
  // Is64BitFile also reads an ELF file, the test binary itself; Is64BitsExe refuses a file that is
  // no executable at all, such as five.
  EXPECT_TRUE(W::Is64BitFile("/proc/self/exe"));
  EXPECT_TRUE(W::Is64BitsExe("/proc/self/exe"));
  EXPECT_TRUE(W::Is64BitsExe((dir / "x64.exe").string()));
  EXPECT_FALSE(W::Is64BitsExe((dir / "x86.exe").string()));
  EXPECT_FALSE(W::Is64BitsExe((dir / "five").string()));
  // The test runs as a 64-bit process, so this is false.
  EXPECT_FALSE(W::Processo32Bits_RodandoEmWindows64Bits());
}

class StoreBacked : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = testcommon::scratchFolder("store");
    // Every Store built after this in the process uses the scratch folder; TearDown sets the empty
    // path back so the setting ends with the test.
    registry::Store::setProcessFolder(folder_);
  }
  void TearDown() override { registry::Store::setProcessFolder({}); }
  registry::Store store() const { return registry::Store(folder_); }
  fs::path folder_;
};

TEST_F(StoreBacked, KeysAndValues) {
  const auto s = store();
  EXPECT_FALSE(s.keyExists(Root::LocalMachine, "SOFTWARE"));
  s.writeValue(Root::LocalMachine, "SOFTWARE\\Zeq\\App", "Nome", std::string("ação"));
  // Key paths and value names ignore letter case, so this replaces "ação" in the same value.
  s.writeValue(Root::LocalMachine, "software\\zeq\\app", "nome", std::string("troca"));  // same key and value
  // Leading and trailing backslashes are dropped from a key path.
  s.writeValue(Root::LocalMachine, "\\SOFTWARE\\Zeq\\Other\\", "N", std::uint32_t{7});
  EXPECT_TRUE(s.keyExists(Root::LocalMachine, "SOFTWARE"));
  EXPECT_TRUE(s.keyExists(Root::LocalMachine, "software\\ZEQ"));
  // Keys match whole path parts, not prefixes: "Ze" is not "Zeq".
  EXPECT_FALSE(s.keyExists(Root::LocalMachine, "SOFTWARE\\Ze"));
  EXPECT_EQ(s.readString(Root::LocalMachine, "SOFTWARE\\Zeq\\App", "NOME"), "troca");
  EXPECT_EQ(s.readDword(Root::LocalMachine, "SOFTWARE\\Zeq\\Other", "n"), 7u);
  // Subkeys keep the spelling of their first write, "App" rather than "app".
  EXPECT_EQ(s.subkeys(Root::LocalMachine, "Software\\Zeq"), (std::vector<std::string>{"App", "Other"}));
  // Roots are separate, so a LocalMachine value is absent under CurrentUser.
  EXPECT_FALSE(s.readValue(Root::CurrentUser, "SOFTWARE\\Zeq\\App", "Nome").has_value());
  s.writeValue(Root::CurrentUser, "Control Panel", "x", std::string("1"));
  // CurrentUser is stored under Users\<user name>, so the key shows up there and Users lists only
  // that user.
  EXPECT_TRUE(s.keyExists(Root::Users, support::userName() + "\\Control Panel"));
  EXPECT_EQ(s.subkeys(Root::Users, ""), std::vector<std::string>{support::userName()});
  // A ".." path part is refused.
  EXPECT_THROW(s.readValue(Root::Users, "..\\x", "y"), registry::RegistryError);
  // A damaged hive is reported and left as it is.
  std::ofstream(folder_ / "HKEY_LOCAL_MACHINE.json") << "{ damaged";
  // Unparseable JSON makes both reads and writes throw, and the file keeps its damaged text.
  EXPECT_THROW(s.readValue(Root::LocalMachine, "SOFTWARE", "x"), registry::RegistryError);
  EXPECT_THROW(s.writeValue(Root::LocalMachine, "SOFTWARE", "x", std::string()), registry::RegistryError);
  EXPECT_EQ(readFile(folder_ / "HKEY_LOCAL_MACHINE.json"), "{ damaged");
}

// The Windows-only system settings change nothing and say so, in their result (an error that
// names them) and, where they have one, in their log.
TEST_F(StoreBacked, WindowsOnlySettingsSayTheyAreNotAvailable) {
  // Fails the test if the call returns. Passes only when NotAvailableOnLinux carries a message
  // that begins with the routine's name and the fixed Portuguese phrase.
  auto expectNotAvailable = [](const std::function<void()>& call, const std::string& routine) {
    try {
      call();
      ADD_FAILURE() << routine << " answered as if it had done something";
    } catch (const NotAvailableOnLinux& e) {
      EXPECT_EQ(std::string(e.what()).rfind(routine + ": não disponível no Linux (", 0), 0u) << e.what();
    }
  };
  expectNotAvailable([] { W::disableFastBoot(); }, "disableFastBoot");
  expectNotAvailable([] { W::getWin32PrioritySeparation(); }, "getWin32PrioritySeparation");
  expectNotAvailable([] { W::setWin32PrioritySeparation(0x26); }, "setWin32PrioritySeparation");
  std::vector<std::string> log;
  expectNotAvailable([&log] { W::SetSharedSectionWindows([&log](const std::string& l) { log.push_back(l); }); },
                     "SetSharedSectionWindows");
  // SetSharedSectionWindows also writes exactly one log line with the same prefix.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("SetSharedSectionWindows: não disponível no Linux (", 0), 0u) << log[0];
  std::string path = "kept?";
  expectNotAvailable([&path] { W::TemDotNETFramework(TDotNETVer::tDNetFrameworkv4_5, path); }, "TemDotNETFramework");
  // The out path is cleared even though the routine throws.
  EXPECT_EQ(path, "");
  // Nothing was written anywhere.
  EXPECT_TRUE(fs::is_empty(folder_));
  // Only builds a string and runs nothing: the DLL folder gets a slash, the .NET folder is used as
  // given, and both paths are quoted.
  EXPECT_EQ(W::fLinhaRegistroDLL_XMLZuzuDID("/opt/zeq", "/opt/dotnet/"),
            "\"/opt/dotnet/RegAsm\" \"/opt/zeq/XMLZuzuDID.dll\"");
}

// A dpkg database of our own: which packages are installed is read from its status file.
TEST(InstalledPrograms, FromThePackageDatabase) {
  const auto root = testcommon::scratchFolder("dpkg");
  // The first stanza's continuation line merely contains "Package: fake", which must not start a
  // package; removido has a deinstall status.
  std::ofstream(root / "status") << "Package: libstdc++6\nStatus: install ok installed\nArchitecture: amd64\n"
                                    "Version: 12.2.0-14\nDescription: GNU Standard C++ Library v3\n"
                                    " continued description: Package: fake\n\n"
                                    "Package: removido\nStatus: deinstall ok config-files\nVersion: 1.0\n\n"
                                    "Package: zuzudid\nStatus: install ok installed\nArchitecture: amd64\n"
                                    "Version: 1:2.0-1\n";
  const dpkg::PackageDatabase db(root);
  support::ScopedLogCapture log;
  // An empty name checks the C++ runtime package and logs both the search and the version found.
  EXPECT_TRUE(W::checaProgramaEstaInstalado("", db));  // the C++ runtime
  ASSERT_EQ(log.entries().size(), 2u);
  EXPECT_EQ(log.entries()[0].text,
            "TWindowsFunctions_ZEQ.checaProgramaEstaInstalado.internalCheck: procurando o pacote libstdc++6");
  EXPECT_EQ(log.entries()[1].text,
            "TWindowsFunctions_ZEQ.checaProgramaEstaInstalado.internalCheck: encontrado libstdc++6 12.2.0-14");
  EXPECT_TRUE(W::checaProgramaEstaInstalado("zuzudid", db));
  // An architecture suffix must match the stanza's Architecture.
  EXPECT_TRUE(W::checaProgramaEstaInstalado("zuzudid:amd64", db));
  EXPECT_FALSE(W::checaProgramaEstaInstalado("zuzudid:i386", db));
  EXPECT_FALSE(W::checaProgramaEstaInstalado("removido", db));  // only its configuration is left
  EXPECT_FALSE(W::checaProgramaEstaInstalado("fake", db));
  // A folder without a status file answers false.
  EXPECT_FALSE(W::checaProgramaEstaInstalado("", dpkg::PackageDatabase(root / "nao-existe")));
}

// The machine's own database agrees with dpkg-query.
TEST(InstalledPrograms, OnThisMachine) {
  for (const std::string package : {"libstdc++6", "coreutils", "zuzudid-nao-instalado"}) {
    // A package counts as installed only when dpkg-query exits 0 and prints exactly "install ok
    // installed"; the function must agree for an installed and an absent package.
    const auto q = testcommon::runCommand({"dpkg-query", "-W", "-f=${Status}", package});
    const bool installed = q.status == 0 && q.output == "install ok installed";
    EXPECT_EQ(W::checaProgramaEstaInstalado(package), installed) << package << ": " << q.output;
  }
  EXPECT_TRUE(W::checaProgramaEstaInstalado(""));  // this program runs on it
}

// Clients of the TLS library, under the system's configuration or another one given by
// OPENSSL_CONF (read once per process, hence a second process each).
TEST(SecureProtocolsOnLinux, TlsTwelveAsTheTlsLibraryOffersIt) {
  const auto dir = testcommon::scratchFolder("tls");
  // Writes a configuration whose system_default section holds the given lines. Runs the helper
  // through env in a new process because OPENSSL_CONF is read once per process; the helper prints
  // tls12=1 or tls12=0.
  auto withConfig = [&dir](const std::string& section) {
    const fs::path conf = dir / "openssl.cnf";
    std::ofstream(conf) << "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n[tls]\n"
                        << section;
    return testcommon::runCommand(
               {"env", "OPENSSL_CONF=" + conf.string(), testcommon::binPath("zuzudid_shared_helper"), "tls12"})
        .output;
  };
  EXPECT_EQ(testcommon::runCommand({testcommon::binPath("zuzudid_shared_helper"), "tls12"}).output, "tls12=1\n");
  EXPECT_EQ(withConfig("MinProtocol = TLSv1.2\n"), "tls12=1\n");
  // Each of these leaves TLS 1.2 unavailable: a 1.3 minimum, a 1.1 maximum, TLS 1.2 removed from
  // Protocol, or a cipher string of eNULL.
  EXPECT_EQ(withConfig("MinProtocol = TLSv1.3\n"), "tls12=0\n");
  EXPECT_EQ(withConfig("MaxProtocol = TLSv1.1\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n"), "tls12=0\n");
  EXPECT_EQ(withConfig("Protocol = ALL, -TLSv1.2\n"), "tls12=0\n");
  EXPECT_EQ(withConfig("CipherString = eNULL\nCiphersuites = TLS_AES_128_GCM_SHA256\n"), "tls12=0\n");
}

TEST_F(StoreBacked, SecureProtocolSettingsSayTheyAreNotAvailable) {
  using P = TSecureProtocolZEQ;
  // The sum is 8 + 32 + 128 + 512 + 2048 = 2728 from SSL2 through TLS 1.2; tspTLS1_3 and tspALL
  // add nothing here.
  EXPECT_EQ(
      W::valorProtocolos({P::tspSSL2, P::tspSSL3, P::tspTLS1, P::tspTLS1_1, P::tspTLS1_2, P::tspTLS1_3, P::tspALL}),
      8u + 32 + 128 + 512 + 2048);
  // tspNone adds nothing, so only TLS 1.2's 2048 remains.
  EXPECT_EQ(W::valorProtocolos({P::tspTLS1_2, P::tspNone}), 2048u);
  try {
    W::fAjustaProtocolosSSLeTSL({P::tspTLS1_2}, true, true, true);
    ADD_FAILURE() << "fAjustaProtocolosSSLeTSL answered as if it had done something";
  } catch (const NotAvailableOnLinux& e) {
    EXPECT_EQ(std::string(e.what()).rfind("fAjustaProtocolosSSLeTSL: não disponível no Linux (", 0), 0u) << e.what();
  }
  EXPECT_THROW(W::pCreateRegistryProtocol_TLS11_TLS12(Root::LocalMachine, "SYSTEM"), NotAvailableOnLinux);
  EXPECT_THROW(W::pRegistraDLL_XMLZuzuDID("/opt/zeq", "/opt/dotnet/"), NotAvailableOnLinux);
  EXPECT_TRUE(fs::is_empty(folder_));  // nothing written
}

TEST(ProgramStart, RunWaitCaptureAndShell) {
  const auto dir = testcommon::scratchFolder("run");
  const fs::path out = dir / "out.txt";
  // The line is split by the Windows rules with no shell in between, so sh -c receives the quoted
  // echo as one argument; the file is read after the call returns.
  EXPECT_TRUE(W::RunExe("/bin/sh -c \"echo waited > '" + out.string() + "'\"", 1, true));
  EXPECT_EQ(readFile(out), "waited\n");
  // A program that cannot start gives false.
  EXPECT_FALSE(W::RunExe(dir.string() + "/missing-program", 1, true));

  TProcessInformation info;
  ASSERT_TRUE(W::RunExe_RetornandoHandle("/bin/sleep 0.1", info, 1, true));
  EXPECT_GT(info.dwProcessId, 0);
  // On Linux the thread id is the process id, and the exit code is already known after the wait.
  EXPECT_EQ(info.dwThreadId, info.dwProcessId);
  EXPECT_EQ(info.process.exitCodeIfEnded(), 0);

  std::uint32_t code = 99;
  // stdout and stderr land in one string and the exit status goes to code.
  EXPECT_EQ(W::GetResultShellExecute("/bin/sh", "-c \"echo out; echo err >&2; exit 3\"", code), "out\nerr\n");
  EXPECT_EQ(code, 3u);
  // A command line is never handed to a shell: metacharacters are plain arguments.
  EXPECT_EQ(W::GetResultShellExecute("/bin/echo", "a; touch " + (dir / "pwned").string()),
            "a; touch " + (dir / "pwned").string() + "\n");
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  // A bare "powershell.exe" that cannot start is tried again from the fixed PowerShell folder.
  fs::create_directories(dir / "ps");
  writeScript(dir / "ps" / "powershell.exe", "echo ps:$1\n");
  // Only the bare name powershell.exe is retried from the given folder; another name that cannot
  // start yields an empty string.
  EXPECT_EQ(W::GetResultShellExecute("powershell.exe", "-Command", nullptr, dir / "ps"), "ps:-Command\n");
  EXPECT_EQ(W::GetResultShellExecute("other.exe", "x", nullptr, dir / "ps"), "");

  // The interpreter's switch is dropped; the rest runs as arguments.
  const fs::path viaService = dir / "service.txt";
  // The leading /c is dropped and cp gets the two quoted paths; the copied text shows the command
  // ran to the end.
  EXPECT_TRUE(W::ShellExecute_CompativelComServico(
      "/c /bin/cp \"" + out.string() + "\" \"" + viaService.string() + "\"", "unused", true));
  EXPECT_EQ(readFile(viaService), "waited\n");

  writeScript(dir / "tool", "echo \"$1\" > '" + (dir / "tool.txt").string() + "'\n");
  // With the open verb the parameters are split like a command line, so "one arg" reaches the
  // script as a single $1.
  W::ShellExecute_AndWait("open", (dir / "tool").string(), "\"one arg\"", 1);
  EXPECT_EQ(readFile(dir / "tool.txt"), "one arg\n");
  // An unknown verb and a program not found on PATH both throw system_error.
  EXPECT_THROW(W::ShellExecute_AndWait("print", (dir / "tool").string(), "", 1), std::system_error);
  EXPECT_THROW(W::ShellExecute_AndWait("open", "no-such-program-anywhere", "", 1), std::system_error);
}

TEST(Desktop, ShortcutsFileManagerAndNetworkFiles) {
  const auto dir = testcommon::scratchFolder("desktop");
  // HOME points at the scratch folder and XDG_CONFIG_HOME is cleared, so user-dirs.dirs comes from
  // $HOME/.config; both are restored at the end.
  const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
  const std::string savedConfig = oldConfig ? oldConfig : "";
  ::setenv("HOME", dir.c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  fs::create_directories(dir / ".config");
  // The desktop folder is taken from this file with $HOME expanded, accents and spaces kept.
  std::ofstream(dir / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Área de Trabalho\"\n";
  fs::create_directories(dir / "apps");
  std::ofstream(dir / "apps" / "app.exe") << "x";

  EXPECT_EQ(W::pastaDoUsuario(TWindowsFoldersZEQ::wf_Desktop), dir / "Área de Trabalho");
  EXPECT_EQ(W::pastaDoUsuario(TWindowsFoldersZEQ::wf_Startup), dir / ".config" / "autostart");
  // Writes <exe stem>.desktop. Name is the stem, and Exec quotes the program and each argument
  // split by Windows rules, with % doubled. Path is the exe's folder.
  EXPECT_TRUE(W::Atalho(TWindowsFoldersZEQ::wf_Desktop, (dir / "apps" / "app.exe").string(), "/x \"a b\" 100%", ""));
  const std::string entry = readFile(dir / "Área de Trabalho" / "app.desktop");
  EXPECT_NE(entry.find("Name=app\n"), std::string::npos);
  EXPECT_NE(entry.find("Exec=\"" + (dir / "apps" / "app.exe").string() + "\" \"/x\" \"a b\" \"100%%\"\n"),
            std::string::npos);
  EXPECT_NE(entry.find("Path=" + (dir / "apps").string() + "\n"), std::string::npos);
  // A target that does not exist gives false.
  EXPECT_FALSE(W::Atalho(TWindowsFoldersZEQ::wf_Desktop, (dir / "apps" / "missing.exe").string(), "", "/tmp"));

  // Fake desktop tools record what they are asked.
  fs::create_directories(dir / "bin");
  // net logs its arguments; for "close" it exits at once, otherwise it prints a header and four
  // open files.
  writeScript(dir / "bin" / "xdg-open", "echo \"$@\" >> '" + (dir / "opened.txt").string() + "'\n");
  // gdbus always fails, and opened.txt then shows the folder handed to xdg-open by both calls.
  writeScript(dir / "bin" / "gdbus", "exit 1\n");
  writeScript(dir / "bin" / "net", "echo \"$@\" >> '" + (dir / "net.txt").string() +
                                       "'\n"
                                       "if [ \"$3\" = close ]; then exit 0; fi\n"
                                       "printf '%s\\n' 'Enumerating open files on remote server:'\n"
                                       "printf '%s\\n' 'FileId  Opened by  Perms  Locks  Path'\n"
                                       "printf '%s\\n' '17 ana 0x1 0 C:\\Dados\\Empresa\\a.db'\n"
                                       "printf '%s\\n' '18 bob 0x1 0 \\SRVSVC'\n"
                                       "printf '%s\\n' '19 ana 0x3 1 C:\\Outros\\b.db'\n"
                                       "printf '%s\\n' '20 ana 0x3 1 c:\\dados\\empresa\\sub\\c d.db'\n");
  {
    PathPrefix path(dir / "bin");
    EXPECT_TRUE(W::fAbreExplorerPasta((dir / "apps").string(), true, true));
    EXPECT_TRUE(W::fAbreExplorerSelecionando((dir / "apps" / "app.exe").string()));
    // Only files under the given folder, compared without letter case, are closed: ids 17 and 20,
    // the latter in lower case and in a subfolder. \SRVSVC and the other folder are left.
    EXPECT_EQ(W::fechaArquivosEmRede("SRV01", "C:\\Dados\\Empresa"), 2);
  }
  EXPECT_EQ(readFile(dir / "opened.txt"), (dir / "apps").string() + "\n" + (dir / "apps").string() + "\n");
  // One listing call, then one close per matched id, each with -S and the server.
  EXPECT_EQ(readFile(dir / "net.txt"), "rpc file -S SRV01\nrpc file close 17 -S SRV01\nrpc file close 20 -S SRV01\n");
  {
    PathPrefix path(dir / "nothing-here");
    const std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", (dir / "nothing-here").c_str(), 1);
    try {
      // With PATH holding only an empty folder there is no net tool, so the call must throw
      // runtime_error saying it is not available.
      W::fechaArquivosEmRede("SRV01", "C:\\");
      ADD_FAILURE() << "no net tool, yet no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("não disponível"), std::string::npos);
    }
    ::setenv("PATH", oldPath.c_str(), 1);
  }
  ::setenv("HOME", oldHome.c_str(), 1);
  // XDG_CONFIG_HOME is set back only if it was set before.
  if (oldConfig) ::setenv("XDG_CONFIG_HOME", savedConfig.c_str(), 1);
}

TEST(ServiceRecovery, SystemdDropIn) {
  const auto dir = testcommon::scratchFolder("units");
  std::ofstream(dir / "ZuzuDIDService.service") << "[Service]\nExecStart=/bin/true\n";
  // A drop-in beside an existing unit turns off restart and failure action, and the call returns
  // 0.
  EXPECT_EQ(W::MudarRecuperacaoServicoParaNone("ZuzuDIDService", dir), 0);
  EXPECT_EQ(readFile(dir / "ZuzuDIDService.service.d" / "zuzudid-recovery.conf"),
            "# No automatic restart: an operator decides.\n[Unit]\nFailureAction=none\n\n[Service]\nRestart=no\n");
  // A unit with no file gives 1060, and a name with path parts or an empty name gives 123.
  EXPECT_EQ(W::MudarRecuperacaoServicoParaNone("NoSuchService", dir), 1060);
  EXPECT_EQ(W::MudarRecuperacaoServicoParaNone("../../etc/x", dir), 123);
  EXPECT_EQ(W::MudarRecuperacaoServicoParaNone("", dir), 123);
}

}  // namespace
}  // namespace zuzudid::shared
